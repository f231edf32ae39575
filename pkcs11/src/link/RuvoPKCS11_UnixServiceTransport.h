// SPDX-License-Identifier: LGPL-2.1-or-later
// The real transport: the wizard's service on its fixed rendezvous path, one fresh pair of
// AF_UNIX connections per exchange (GetSecureSocket), plain descriptors as connections.
#pragma once
#include "link/RuvoPKCS11_ServiceTransport.h"

class UnixServiceTransport final : public ServiceTransport {
 public:
  // CKR_OK with the working connection's descriptor (see ServiceTransport::Connect), or
  // CKR_FUNCTION_FAILED.
  CK_RV Connect(int& connection) override;
  // One send with MSG_NOSIGNAL.
  bool Send(int connection, const void* data, size_t n) override;
  // Goes on after interruptions and partial reads.
  bool Receive(int connection, void* buffer, size_t n) override;
  // close(2): the parent's copy of a connection inherited by a child stays open.
  void Close(int connection) override;
};
