// SPDX-License-Identifier: LGPL-2.1-or-later
// P-256 Diffie-Hellman for the USB pairing, the phone's half: its own key pair, the PC's
// public point (given, or computed from the PC's private scalar), and the link key =
// SHA-256 of the 32-byte x-coordinate of the shared point.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "OsslPtr.h"
#include "PhoneCipher.h"

namespace phonesim {

using Coordinate = std::array<uint8_t, 32>;

// A fresh key pair; with `yLeadingZero` one whose y-coordinate starts with a zero byte.
EvpPkeyPtr GenerateP256Key(bool yLeadingZero);
bool PublicCoordinates(EVP_PKEY* key, Coordinate& x, Coordinate& y);

// The PC's public key from "04||X||Y" (130 hex digits); null when not a point on P-256.
EvpPkeyPtr PublicKeyFromHex(const std::string& hex, std::string& error);
// The PC's public key from its private-scalar file (64 hex digits, blanks around allowed).
EvpPkeyPtr PublicKeyFromScalarFile(const std::string& path, std::string& error);

bool DeriveLinkKey(EVP_PKEY* own, EVP_PKEY* peer, ChannelKey& key);

}  // namespace phonesim
