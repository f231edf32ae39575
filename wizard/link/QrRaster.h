// SPDX-License-Identifier: LGPL-2.1-or-later
// Turns a QR symbol's module matrix into the RGB raster the pairing picture shows:
// 4 x 4 pixels per module, black on white, no quiet zone, rows top to bottom.
#pragma once
#include <cstdint>
#include <vector>

// `matrix` holds modules x modules bytes, row by row; a module is dark when bit 0 is set.
std::vector<uint8_t> MakeQrRaster(const uint8_t* matrix, unsigned modules);
