// SPDX-License-Identifier: LGPL-2.1-or-later
#include "SocketIo.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tolvane {

// Wraps the raw socket calls so that a signal arriving mid-call leads to a retry, while other
// failures reach the caller as false or -1.
bool SendOnce(int fd, const void* data, size_t n) {
  ssize_t r;
  do {
    r = ::send(fd, data, n, MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  // A short send counts as failure, though part of the data has already gone out.
  return r >= 0 && size_t(r) == n;
}

bool ReceiveAll(int fd, void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  size_t got = 0;
  while (got < n) {
    // MSG_WAITALL may still return early, say 3 of 8 bytes; the next pass then asks for 5 at p +
    // 3.
    ssize_t r = ::recv(fd, p + got, n - got, MSG_WAITALL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

int AcceptOne(int listener) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0 || (errno != EINTR && errno != ECONNABORTED)) return fd;
  }
}

bool PeerIsSameUser(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) {
    return false;
  }
  static const uid_t self = ::getuid();  // looked up once per process
  return cred.uid == self;
}

}  // namespace tolvane
