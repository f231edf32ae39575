// SPDX-License-Identifier: LGPL-2.1-or-later
// The wait for the card that opens a login and a signature: the phone reports the card
// absent (the user is warned each time) until it has the card and reports itself ready.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

class CApp;

// Called after each bad frame, the third included; false ends the wait at once (the
// service is stopping). Empty: no pause.
using BadFramePause = std::function<bool()>;

// Reads phone messages until one ends the wait. Returns 0 with the ready message (0xF5 and
// what follows) in `ready`, or the code that ends the exchange: a broken link's code, 13
// after three bad frames (each followed by the pause), or the phone's 0x8010001F /
// 0x80090036. An undecryptable frame or any other status is kept as the result and the
// wait goes on.
uint32_t WaitForCardReady(CApp& app, const BadFramePause& pause, std::vector<uint8_t>& ready);
// The same with a pause of `badFramePauseMs` (0: none) that the service's stop cuts short.
uint32_t WaitForCardReady(CApp& app, unsigned badFramePauseMs, std::vector<uint8_t>& ready);
