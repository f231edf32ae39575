// SPDX-License-Identifier: LGPL-2.1-or-later
// How long the service waits for a module at each step of the local link that depends on
// it alone: the rest of the 26 bytes of a rendezvous, the connection on the client path, the
// request header and the payload. A module that went away in between (killed between its two
// connects) then costs nothing after this bound: its path is removed and nothing waits for it.
#pragma once
#include <chrono>

namespace tolvane::service {

constexpr std::chrono::milliseconds kClientWait{10000};

}  // namespace tolvane::service
