// SPDX-License-Identifier: LGPL-2.1-or-later
// Reads the WiFi pairing code from a picture, as the phone's camera would: a PNG file
// decoded with zbarimg, or screenshots of $DISPLAY taken with ImageMagick's import.
#pragma once
#include <string>

#include "PairingCode.h"

namespace phonesim {

// The first QR symbol in the image that is a pairing code.
bool DecodePairingImage(const std::string& pngPath, PairingCode& code, std::string& error);

// Takes a screenshot every 0.3 s until one shows a pairing code; gives up only when the
// screenshot tool itself cannot be run (the overall --timeout bounds the wait).
bool DecodePairingFromScreen(PairingCode& code, std::string& error);

}  // namespace phonesim
