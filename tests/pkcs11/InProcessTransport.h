// SPDX-License-Identifier: LGPL-2.1-or-later
// The module's service transport over socket pairs, for the stand-ins that serve the other
// end in this process: the module's end is sent to, received from and closed as the Unix
// transport does it; what answers on the other end is the stand-in's.
#pragma once
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "RuvoPKCS11_ServiceTransport.h"
#include "SocketIo.h"

namespace pkcs11test {

class InProcessTransport : public ServiceTransport {
 public:
  bool Send(int connection, const void* data, size_t n) final { return tolvane::SendOnce(connection, data, n); }
  bool Receive(int connection, void* buffer, size_t n) final { return tolvane::ReceiveAll(connection, buffer, n); }
  void Close(int connection) final { ::close(connection); }

 protected:
  // A connected pair: `module` for the module, `service` for the stand-in, whose reads give
  // up after `readTimeoutSeconds`.
  static bool OpenPair(int& module, int& service, long readTimeoutSeconds) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    timeval tv{readTimeoutSeconds, 0};
    ::setsockopt(pair[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    module = pair[0];
    service = pair[1];
    return true;
  }
};

}  // namespace pkcs11test
