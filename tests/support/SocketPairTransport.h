// SPDX-License-Identifier: LGPL-2.1-or-later
// A transport over one end of a socketpair, for tests of the channel and the exchanges:
// the test holds the other end and plays the phone.
#pragma once
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "CInterface.h"

class SocketPairTransport final : public CInterface {
 public:
  // Creates the pair; `phoneEnd` is the test's end (owned by the test).
  static SocketPairTransport* Create(int& phoneEnd, std::atomic<int>* destroyed = nullptr) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
    auto* t = new SocketPairTransport(destroyed);
    t->connSocket = fds[0];
    phoneEnd = fds[1];
    return t;
  }

  uint32_t Init() override { return 0; }
  void Destroy() override {
    Close();
    if (destroyed_) ++*destroyed_;
    delete this;
  }
  uint32_t Connect(char*) override { return 0; }
  void Cancel() override {
    if (connSocket != 0) ::shutdown(connSocket, SHUT_RDWR);
  }
  void Close() override {
    ++closes;
    CloseSocketField(connSocket);
  }

  int closes = 0;

 private:
  explicit SocketPairTransport(std::atomic<int>* destroyed)
      : CInterface(242, 0), destroyed_(destroyed) {}
  ~SocketPairTransport() = default;
  std::atomic<int>* destroyed_;
};

// Reads whatever the peer has sent within `ms` milliseconds (until it pauses or closes).
inline std::vector<uint8_t> DrainSocket(int fd, int ms = 200) {
  std::vector<uint8_t> out;
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  uint8_t buf[4096];
  for (;;) {
    ssize_t r = ::recv(fd, buf, sizeof(buf), 0);
    if (r <= 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}
