// SPDX-License-Identifier: LGPL-2.1-or-later
// The phone's WiFi announcement, as read from its first frame: either the 4-byte cancel
// message (the wizard's own Cancel waking the accept) or a ciphertext under the pairing key
// whose plaintext is {u32 LE phone address}{u32 LE version}{device description}.
#pragma once
#include <cstdint>
#include <vector>

#include "SecureChannel.h"

// Decrypts and reads `frame`. Returns 0 with the phone's address, 0x80090036 for the cancel
// message, the decryption's code, 13 when the address or version is missing or a field holds
// what no phone sends (an address no phone can have, a description that is not text), or 60
// for a version of 42 or less. The description (cut to kMaxDeviceDescription bytes,
// zero-terminated) goes into `deviceInfo` (kDeviceInfoSize bytes, may be null) as soon as
// the two words were read.
uint32_t ReadWifiAnnouncement(tolvane::SecureChannel& app, const std::vector<uint8_t>& frame,
                              char* deviceInfo, uint32_t& phoneAddress);
