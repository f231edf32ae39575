// SPDX-License-Identifier: LGPL-2.1-or-later
// The WiFi pairing code that the PC shows as a QR code: 32 base64 characters over
// {u16 LE 28, IPv4 address in network order, u16 LE port, 16 random bytes}.
#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "PhoneCipher.h"

namespace phonesim {

struct PairingCode {
  std::array<uint8_t, 4> address{};  // network order: first dotted number first
  uint16_t port = 0;
  std::array<uint8_t, 16> random{};

  std::string AddressText() const;
  // The key of the WiFi link: SHA-256 over the random bytes.
  bool Key(ChannelKey& key) const;
};

// Surrounding blanks are ignored; anything else that is not a well-formed code is refused.
bool ParsePairingCode(const std::string& text, PairingCode& code, std::string& error);

}  // namespace phonesim
