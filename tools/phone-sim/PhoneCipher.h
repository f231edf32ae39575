// SPDX-License-Identifier: LGPL-2.1-or-later
// The phone link's cipher: AES-256-CBC with the channel key, IV = the key's first 16 bytes,
// PKCS#7 padding; and SHA-256, from which both pairings derive their keys.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace phonesim {

using ChannelKey = std::array<uint8_t, 32>;

bool EncryptMessage(const ChannelKey& key, const uint8_t* plain, size_t len,
                    std::vector<uint8_t>& cipher);
// False for a length that is 0 or not a multiple of 16, or a bad padding block.
bool DecryptMessage(const ChannelKey& key, const uint8_t* cipher, size_t len,
                    std::vector<uint8_t>& plain);
bool Sha256(const uint8_t* data, size_t len, ChannelKey& digest);

}  // namespace phonesim
