// SPDX-License-Identifier: LGPL-2.1-or-later
// The phone's first message on a USB connection: a plain frame whose payload holds
// {u32 version}{u32 n}{description: n bytes}{u32 xLength}{x}{u32 yLength}{y}
// (u32 little-endian, coordinates big-endian unsigned).
#pragma once
#include <cstddef>
#include <cstdint>

#include "CInterface.h"
#include "KeyAgreement.h"

struct UsbHello {
  uint32_t peerVersion = 0;
  const uint8_t* description = nullptr;  // inside the parsed payload
  size_t descriptionLength = 0;          // already cut to kMaxDeviceDescription
  uint8_t x[kEcdhCoordinateSize] = {};
  uint8_t y[kEcdhCoordinateSize] = {};
};

// Parses a hello payload. Returns 0, or 13 when a field does not fit the payload or a
// coordinate does not fit 32 bytes (a longer field may only carry leading zero bytes).
// A description over 259 bytes is cut there, never inside a UTF-8 sequence.
uint32_t ParseUsbHello(const uint8_t* payload, size_t length, UsbHello& hello);
