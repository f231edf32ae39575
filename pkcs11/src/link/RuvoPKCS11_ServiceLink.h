// SPDX-License-Identifier: LGPL-2.1-or-later
// Owns one working connection to the service and gives it back to the transport that
// opened it when released. An empty link holds none.
#pragma once
#include <cstddef>
#include <utility>

#include "link/RuvoPKCS11_ServiceTransport.h"

class ServiceLink {
 public:
  ServiceLink() = default;
  ~ServiceLink() { Close(); }
  ServiceLink(const ServiceLink&) = delete;
  ServiceLink& operator=(const ServiceLink&) = delete;
  ServiceLink(ServiceLink&& o) noexcept
      : transport_(std::exchange(o.transport_, nullptr)), connection_(std::exchange(o.connection_, -1)) {}
  ServiceLink& operator=(ServiceLink&& o) noexcept {
    if (this != &o) {
      Close();
      transport_ = std::exchange(o.transport_, nullptr);
      connection_ = std::exchange(o.connection_, -1);
    }
    return *this;
  }

  // Opens a connection with the current transport (closing the one held, if any):
  // the result of ServiceTransport::Connect; the link holds the connection only on CKR_OK.
  CK_RV Open() {
    Close();
    ServiceTransport& t = CurrentServiceTransport();
    int c = -1;
    CK_RV rv = t.Connect(c);
    if (rv == CKR_OK) {
      transport_ = &t;
      connection_ = c;
    }
    return rv;
  }
  bool Valid() const { return transport_ != nullptr; }
  // False on an empty link.
  bool Send(const void* data, size_t n) { return Valid() && transport_->Send(connection_, data, n); }
  bool Receive(void* buffer, size_t n) { return Valid() && transport_->Receive(connection_, buffer, n); }
  void Close() {
    if (transport_) transport_->Close(connection_);
    transport_ = nullptr;
    connection_ = -1;
  }

 private:
  ServiceTransport* transport_ = nullptr;
  int connection_ = -1;
};
