// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ClientLink.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include "SocketIo.h"

namespace tolvane {

bool SendStatusWord(int connection, uint32_t word) { return SendOnce(connection, &word, sizeof(word)); }

bool ReceiveWithin(int connection, void* buf, size_t n, unsigned ms) {
  using Clock = std::chrono::steady_clock;
  // One deadline for all n bytes: a peer sending them singly cannot stretch the wait.
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  auto* p = static_cast<uint8_t*>(buf);
  size_t got = 0;
  while (got < n) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // With ms 0 this fails even if bytes are already queued.
    if (left <= 0) return false;
    pollfd ready{connection, POLLIN, 0};
    // Capped because a larger count could turn negative as an int, and poll would then wait
    // without limit.
    const int r = ::poll(&ready, 1, int(std::min<long long>(left, INT_MAX)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    // Should poll's readiness prove false, this returns EAGAIN and the loop waits again within the
    // deadline.
    const ssize_t k = ::recv(connection, p + got, n - got, MSG_DONTWAIT);
    if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (k <= 0) return false;
    got += size_t(k);
  }
  return true;
}

}  // namespace tolvane
