// SPDX-License-Identifier: LGPL-2.1-or-later
// The card's signature: RSA PKCS#1 v1.5 over the bytes the PC sends (an encoded
// DigestInfo), with no hashing of our own, as a smart card does it.
#pragma once
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace phonesim {

// False when the key cannot sign these bytes (for example, data too long for the modulus).
bool SignPkcs1(EVP_PKEY* key, const uint8_t* data, size_t len, std::vector<uint8_t>& signature);

}  // namespace phonesim
