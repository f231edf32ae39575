// SPDX-License-Identifier: LGPL-2.1-or-later
#include "QrRaster.h"

#include <cstring>

std::vector<uint8_t> MakeQrRaster(const uint8_t* matrix, unsigned modules) {
  const size_t stride = size_t(modules) * 12;  // 4 pixels of 3 bytes per module
  std::vector<uint8_t> raster(stride * modules * 4, 0xFF);
  for (unsigned r = 0; r < modules; ++r) {
    for (unsigned c = 0; c < modules; ++c) {
      if ((matrix[size_t(r) * modules + c] & 1) == 0) continue;
      for (unsigned row = 4 * r; row < 4 * r + 4; ++row) {
        std::memset(&raster[row * stride + 12 * size_t(c)], 0, 12);
      }
    }
  }
  return raster;
}
