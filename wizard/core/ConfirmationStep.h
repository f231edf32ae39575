// SPDX-License-Identifier: LGPL-2.1-or-later
// The confirmation step of a signature: entered when the phone has accepted the PIN and
// asks whether the user really wants to sign.
#pragma once
#include <cstdint>
#include <vector>

class CApp;

namespace tolvane {

// Asks the user, sends the answer to the phone and, after an approval, receives the
// phone's final message into `reply`. Returns 0 when that message starts with 0x80100000,
// else its first word, 0x80090036 after a refusal, or the failing step's code.
uint32_t RunConfirmationStep(CApp& app, std::vector<uint8_t>& reply);

}  // namespace tolvane
