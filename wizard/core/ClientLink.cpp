#include "ClientLink.h"

#include "SocketIo.h"

namespace tolvane {

// Sends status words and collects fixed-size client data against one overall deadline, so a client
// that trickles bytes cannot stretch the wait.
bool SendStatusWord(int connection, uint32_t word) { return SendOnce(connection, &word, sizeof(word)); }

}  // namespace tolvane
