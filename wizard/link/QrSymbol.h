// SPDX-License-Identifier: LGPL-2.1-or-later
// The pairing QR symbol: the code's text encoded with libqrencode, turned into the
// pairing picture's raster (4 x 4 pixels per module).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tolvane {

// 8-bit mode (the bytes unchanged), the smallest version that holds the text, error
// correction level H. False when the encoder gives no symbol; raster and modules are then
// empty and 0.
bool EncodeQrRaster(const std::string& text, std::vector<uint8_t>& raster, unsigned& modules);

}  // namespace tolvane
