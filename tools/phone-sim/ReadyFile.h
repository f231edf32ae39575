// SPDX-License-Identifier: LGPL-2.1-or-later
// Tells a waiting test that the phone is ready: the file appears whole, holding the port.
#pragma once
#include <cstdint>
#include <string>

namespace phonesim {

bool WriteReadyFile(const std::string& path, uint16_t port);

}  // namespace phonesim
