// SPDX-License-Identifier: LGPL-2.1-or-later
// The service's side of a worker's client connection during a request: status words and
// the PIN transfer (host order, as on the whole local link).
#pragma once
#include <cstddef>
#include <cstdint>

namespace tolvane {

// One send of one status word without SIGPIPE; true when all 4 bytes went.
bool SendStatusWord(int connection, uint32_t word);

// Receives exactly n bytes, waiting at most `ms` in all for them; false on a timeout, the end
// of the stream or an error.
bool ReceiveWithin(int connection, void* buf, size_t n, unsigned ms);

}  // namespace tolvane
