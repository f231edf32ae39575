// SPDX-License-Identifier: LGPL-2.1-or-later
#include "link/RuvoPKCS11_ExchangesUnderWay.h"

#include <atomic>

namespace {

// Counts live ExchangeUnderWay objects in one atomic; a forked child zeroes it, since other
// threads' destructors never run there.
std::atomic<size_t> underWay{0};

}  // namespace

ExchangeUnderWay::ExchangeUnderWay() { underWay.fetch_add(1); }
ExchangeUnderWay::~ExchangeUnderWay() { underWay.fetch_sub(1); }

size_t ExchangesUnderWay() { return underWay.load(); }

void ForgetExchangesUnderWay() { underWay.store(0); }
