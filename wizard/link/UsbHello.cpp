// SPDX-License-Identifier: LGPL-2.1-or-later
#include "UsbHello.h"

#include <cstring>

#include "ByteReader.h"
#include "ResultCodes.h"

using namespace tolvane;

namespace {

// Brings a big-endian unsigned field to exactly 32 bytes without changing its value: a
// shorter one is padded on the left, a longer one (a signed encoding's extra zero byte)
// loses leading zeros only.
bool ToCoordinate(const uint8_t* field, size_t length, uint8_t* out) {
  std::memset(out, 0, kEcdhCoordinateSize);
  if (length <= kEcdhCoordinateSize) {
    std::memcpy(out + kEcdhCoordinateSize - length, field, length);
    return true;
  }
  const size_t extra = length - kEcdhCoordinateSize;
  for (size_t i = 0; i < extra; ++i)
    if (field[i] != 0) return false;
  std::memcpy(out, field + extra, kEcdhCoordinateSize);
  return true;
}

bool ReadCoordinate(ByteReader& reader, uint8_t* out) {
  uint32_t length = 0;
  const uint8_t* field = nullptr;
  return reader.ReadU32LE(length) && reader.ReadBytes(length, field) &&
         ToCoordinate(field, length, out);
}

// The longest prefix of at most `limit` bytes that does not end inside a UTF-8 sequence.
size_t CutDescription(const uint8_t* text, size_t length, size_t limit) {
  if (length <= limit) return length;
  size_t cut = limit;
  // text[cut] is the first byte dropped; while it continues a sequence, drop its start too.
  for (int steps = 0; steps < 3 && cut > 0 && (text[cut] & 0xC0) == 0x80; ++steps) --cut;
  return cut;
}

}  // namespace

uint32_t ParseUsbHello(const uint8_t* payload, size_t length, UsbHello& hello) {
  ByteReader reader(payload, length);
  uint32_t descriptionLength = 0;
  const uint8_t* description = nullptr;
  if (!reader.ReadU32LE(hello.peerVersion) || !reader.ReadU32LE(descriptionLength) ||
      !reader.ReadBytes(descriptionLength, description) || !ReadCoordinate(reader, hello.x) ||
      !ReadCoordinate(reader, hello.y))
    return RESULT_INVALID_DATA;
  hello.description = description;
  hello.descriptionLength = CutDescription(description, descriptionLength, kMaxDeviceDescription);
  return RESULT_OK;
}
