// SPDX-License-Identifier: LGPL-2.1-or-later
// The WiFi pairing code: the 24 bytes the QR code carries, its base64 text and the link key
// derived from its random bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "SecureBytes.h"

namespace tolvane {

constexpr size_t kPairingCodeSize = 24;
constexpr size_t kPairingRandomOffset = 8;
constexpr size_t kPairingRandomSize = 16;
constexpr uint16_t kPairingMarker = 28;

// {u16 LE marker 28, 4 address bytes in network order, u16 LE port, 16 random bytes}.
// The random bytes come from the system's CSPRNG; false when it gives none.
bool MakePairingCode(const uint8_t address[4], uint16_t port, SecureBytes& code);

// SHA-256 over the code's 16 random bytes: the AES key of the WiFi link (32 bytes).
bool DerivePairingKey(const SecureBytes& code, SecureBytes& key);

// Standard base64 (with "+" and "/") without line breaks, through an OpenSSL BIO filter.
bool Base64NoNewlines(const uint8_t* data, size_t size, std::string& text);

}  // namespace tolvane
