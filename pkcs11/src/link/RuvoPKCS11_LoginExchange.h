// SPDX-License-Identifier: LGPL-2.1-or-later
// The login conversation with the service (command 0xF7), run without the module lock: it
// touches no module state, only the connection it is given or opens.
#pragma once
#include <cstddef>
#include <cstdint>

#include "link/RuvoPKCS11_ServiceLink.h"

enum class LoginVerdict { Accepted, WrongPin, Blocked, Failed };

struct LoginOutcome {
  LoginVerdict verdict = LoginVerdict::Failed;
  // WrongPin: the tries left, when the service said (triesKnown).
  uint32_t triesLeft = 0;
  bool triesKnown = false;
  // The connection, still open unless the exchange closed it (after an accepted PIN it is
  // closed; after a wrong PIN it is where the service waits for the next one; otherwise
  // the caller ends it).
  ServiceLink link;
};

// Sends the PIN on `kept` when that is a login connection the service waits on; when it
// holds none, or the service has gone from it before the PIN could be sent, opens a fresh
// connection and starts the login (0xF7, then the PIN after 0xF3). Accepted: the
// acknowledgement is sent and the connection closed. Any other end leaves the connection in
// the outcome. `pin` is read, never kept.
LoginOutcome RunLoginExchange(ServiceLink kept, const uint8_t* pin, size_t length);
