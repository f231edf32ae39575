// SPDX-License-Identifier: LGPL-2.1-or-later
// The P-256 Diffie-Hellman of the USB pairing: the phone sends its public point, the PC
// holds one fixed private scalar; the channel key is SHA-256 of the shared point's x.
#pragma once
#include <cstddef>
#include <cstdint>

#include "SecureBytes.h"

constexpr size_t kEcdhCoordinateSize = 32;  // one P-256 coordinate, big-endian
constexpr size_t kEcdhScalarSize = 32;      // the PC's private scalar, big-endian
constexpr size_t kEcdhKeySize = 32;         // the derived channel key

// Agrees the channel key with the phone's point (x, y; `coordinateLength` bytes each, 32)
// and the PC's private scalar. `keyLength` holds the room of `key` on entry (at least 32)
// and 32 on success. Returns 0; RESULT_FAIL when the phone's point is not a valid P-256
// point or the agreement itself fails (no key is written then); RESULT_KEYFILE_MALFORMED
// when the scalar is not a private key of the curve.
uint32_t EcdhHandShake(uint8_t* key, uint32_t* keyLength, const uint8_t* x, const uint8_t* y,
                       uint32_t coordinateLength, const tolvane::SecureBytes& privateScalar);

// The derivation of the channel key: one SHA-256 over the input, nothing else hashed.
// Returns `out`, or null (nothing written) when *outLength is below 32 or hashing fails.
void* KDF1_SHA256(const void* in, size_t inLength, void* out, size_t* outLength);

// True when the bytes form a usable P-256 private scalar (1 <= d < group order).
bool IsValidEcdhScalar(const uint8_t* scalar, size_t length);

// SHA-256 of `length` bytes into `digest` (32 bytes): the key confirmation.
bool Sha256Digest(const uint8_t* data, size_t length, uint8_t* digest);
