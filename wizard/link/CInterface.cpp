// SPDX-License-Identifier: LGPL-2.1-or-later
#include "CInterface.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "ResultCodes.h"
#include "SocketIo.h"

using namespace tolvane;

namespace {

// Receives exactly n bytes; waits at most `silenceMs` for each next piece of them.
bool ReceiveUnlessSilent(int fd, uint8_t* p, size_t n, unsigned silenceMs) {
  // The silence limit starts afresh with every piece: with a limit of 5000 ms, 8 bytes arriving as
  // 3 and then 5 may take nearly 10 seconds in all.
  size_t got = 0;
  while (got < n) {
    pollfd ready{fd, POLLIN, 0};
    // Capped because poll takes an int, and a negative timeout would wait without end.
    const int r = ::poll(&ready, 1, int(silenceMs > INT_MAX ? INT_MAX : silenceMs));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;  // silent beyond the limit, or a failed poll
    // Readiness can prove false, so this must not block; EAGAIN goes back to the timed poll.
    const ssize_t k = ::recv(fd, p + got, n - got, MSG_DONTWAIT);
    if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (k <= 0) return false;
    got += size_t(k);
  }
  return true;
}

void SetOption(int fd, int level, int name, int value) {
  ::setsockopt(fd, level, name, &value, sizeof(value));
}

}  // namespace

uint32_t CInterface::Send(const uint8_t* data, uint32_t len) {
  try {
    if (connSocket == 0) return RESULT_NOT_CONNECTED;
    if (SendOnce(connSocket, data, len)) return RESULT_OK;
    // Part of the data may already be on its way, so the stream cannot be resumed; LinkGone
    // reports the loss from here on.
    lost = true;
    return RESULT_INVALID_DATA;
  } catch (...) {
    return RESULT_FAIL;
  }
}

uint32_t CInterface::Receive(uint8_t* buf, uint32_t len) {
  try {
    if (connSocket == 0) return RESULT_NOT_CONNECTED;
    // Read once, so that the test for 0 and the wait use the same value even if another thread
    // changes it.
    const unsigned limit = silenceLimitMs;
    const bool whole = limit == 0 ? ReceiveAll(connSocket, buf, len)
                                  : ReceiveUnlessSilent(connSocket, buf, len, limit);
    if (whole) return RESULT_OK;
    lost = true;
    return RESULT_INVALID_DATA;
  } catch (...) {
    return RESULT_FAIL;
  }
}

// Failures to set an option are ignored. With idle 10, interval 5 and 3 probes, a dead link fails
// after about 10 + 5 * 3 = 25 seconds.
void CInterface::KeepAlive(unsigned idleSeconds, unsigned intervalSeconds, unsigned probes,
                           unsigned sendBoundMs) {
  if (connSocket == 0) return;
  SetOption(connSocket, SOL_SOCKET, SO_KEEPALIVE, 1);
  SetOption(connSocket, IPPROTO_TCP, TCP_KEEPIDLE, int(idleSeconds));
  SetOption(connSocket, IPPROTO_TCP, TCP_KEEPINTVL, int(intervalSeconds));
  SetOption(connSocket, IPPROTO_TCP, TCP_KEEPCNT, int(probes));
  // Data sent into a dead link is given up after the same time as an idle one.
  SetOption(connSocket, IPPROTO_TCP, TCP_USER_TIMEOUT,
            int((idleSeconds + intervalSeconds * probes) * 1000));
  // Split because the microseconds must stay below one million: 2500 ms becomes 2 s and 500000 us.
  timeval bound{time_t(sendBoundMs / 1000), suseconds_t((sendBoundMs % 1000) * 1000)};
  ::setsockopt(connSocket, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound));
}

bool CInterface::LinkGone() const {
  if (lost) return true;
  if (connSocket == 0) return true;
  pollfd state{connSocket, POLLIN | POLLRDHUP, 0};
  // A zero timeout only looks, so the GUI thread never waits here.
  if (::poll(&state, 1, 0) <= 0) return false;
  if (state.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) return true;
  // Bytes while nothing was asked: the link is there; the next exchange reads them.
  uint8_t byte;
  // Peeking leaves the byte for the next Receive; a result of 0 means the phone closed its side.
  const ssize_t r = ::recv(connSocket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR);
}

void CloseSocketField(int& fd) {
  if (fd != 0) {
    ::close(fd);
    fd = 0;
  }
}

int NewTcpSocket() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd != 0) return fd;
  // Takes the lowest free descriptor from 1 up.
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
  int saved = errno;
  ::close(fd);
  // The close may overwrite the errno of a failed duplication, which callers report.
  errno = saved;
  return moved;
}
