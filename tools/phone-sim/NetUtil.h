// SPDX-License-Identifier: LGPL-2.1-or-later
// The few TCP steps both pairings need, each returning an owned descriptor.
#pragma once
#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "UniqueFd.h"

namespace phonesim {

bool ParseIPv4(const std::string& text, in_addr& out);

// Bound and listening; `boundPort` is the port the system gave (for a request of 0).
tolvane::UniqueFd ListenTcp(const in_addr& address, uint16_t port, uint16_t& boundPort,
                            std::string& error);

// One connection attempt; invalid on failure with `error` set.
tolvane::UniqueFd ConnectTcp(const in_addr& address, uint16_t port, std::string& error);

}  // namespace phonesim
