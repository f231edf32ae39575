// SPDX-License-Identifier: LGPL-2.1-or-later
// How many of the module's exchanges with the service run without the module lock right now,
// across threads. Process-wide: an exchange may outlive C_Finalize.
#pragma once
#include <cstddef>

// One exchange under way, counted from before the lock is let go until it is taken back
// (made and ended with the module lock held).
class ExchangeUnderWay {
 public:
  ExchangeUnderWay();
  ~ExchangeUnderWay();
  ExchangeUnderWay(const ExchangeUnderWay&) = delete;
  ExchangeUnderWay& operator=(const ExchangeUnderWay&) = delete;
};

// The exchanges under way now. With the lock held, a login that would keep its connection
// for another PIN reads it: any other exchange started meanwhile waits at the service behind
// that connection (its worker holds the card until the next PIN comes), so it is ended.
size_t ExchangesUnderWay();

// In a forked child: the exchanges the parent's other threads had under way go on in the
// parent alone.
void ForgetExchangesUnderWay();
