// The service's side of a worker's client connection during a request: status words and
// the PIN transfer (host order, as on the whole local link).
#pragma once
#include <cstdint>

namespace tolvane {

// One send of one status word without SIGPIPE; true when all 4 bytes went.
bool SendStatusWord(int connection, uint32_t word);

}  // namespace tolvane
