// SPDX-License-Identifier: LGPL-2.1-or-later
// The phone's end of a harness's link as a CApp of its own, keyed like the service, so that
// it reads and writes the same encrypted frames.
#pragma once
#include <sys/socket.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "ByteWriter.h"
#include "CApp.h"
#include "CInterface.h"
#include "PhoneScript.h"

namespace fuzz {

// A transport over a descriptor someone else owns.
class BorrowedFdTransport final : public CInterface {
 public:
  explicit BorrowedFdTransport(int fd) : CInterface(242, 0) { connSocket = fd; }
  uint32_t Init() override { return 0; }
  void Destroy() override {
    connSocket = 0;
    delete this;
  }
  uint32_t Connect(char*) override { return 0; }
  void Cancel() override {}
  void Close() override { connSocket = 0; }

 private:
  ~BorrowedFdTransport() = default;
};

class FdPhone {
 public:
  explicit FdPhone(int fd) {
    KeyChannel(app_);
    app_.pInterface = new BorrowedFdTransport(fd);
    timeval tv{5, 0};  // a harness never waits for ever
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  bool Receive(std::vector<uint8_t>& plain) {
    return app_.ReceiveMessage(CApp::FrameRule::AsItComes, plain) == 0;
  }
  void Send(std::initializer_list<uint32_t> words, const std::vector<uint8_t>& tail = {}) {
    tolvane::ByteWriter w;
    for (uint32_t v : words) w.U32LE(v);
    w.Bytes(tail.data(), tail.size());
    app_.SendMessage(w.Data().data(), uint32_t(w.Size()));
  }

 private:
  CApp app_;
};

}  // namespace fuzz
