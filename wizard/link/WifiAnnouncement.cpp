// SPDX-License-Identifier: LGPL-2.1-or-later
#include "WifiAnnouncement.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ByteReader.h"
#include "CInterface.h"
#include "MallocBytes.h"
#include "ResultCodes.h"

using namespace tolvane;

namespace {

// An address a phone on the network can have: not 0.x.x.x, not multicast, reserved or
// broadcast (the first number from 224 on).
bool PhoneAddress(uint32_t address) {
  const uint32_t first = address >> 24;
  return first != 0 && first < 224;
}

// The length of the UTF-8 character at p (at most n bytes there), 0 when it is not one
// (a stray or missing continuation byte, an overlong form, a surrogate, beyond U+10FFFF).
size_t Utf8CharLength(const uint8_t* p, size_t n) {
  const uint8_t b = p[0];
  size_t len;
  uint32_t cp;
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (p[i] & 0x3F);
  }
  const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
  return len;
}

// The manufacturer and model as a phone sends them: text without terminator, so UTF-8
// without zero bytes or other control characters.
bool DescriptionText(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n;) {
    if (p[i] < 0x20 || p[i] == 0x7F) return false;
    const size_t len = Utf8CharLength(p + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace

uint32_t ReadWifiAnnouncement(SecureChannel& app, const std::vector<uint8_t>& frame, char* deviceInfo,
                              uint32_t& phoneAddress) {
  if (frame.size() == 4 && U32LEAtOrZero(frame.data(), 4, 0) == RESULT_CANCELLED) {
    return RESULT_CANCELLED;
  }
  uint8_t* raw = nullptr;
  uint32_t plainLen = 0;
  const uint32_t rc = app.Decrypt(frame.data(), uint32_t(frame.size()), &raw, &plainLen);
  MallocBytes plain(raw);
  if (rc != RESULT_OK) return rc;

  ByteReader reader(plain.get(), plainLen);
  uint32_t peerVersion = 0;
  if (!reader.ReadU32LE(phoneAddress) || !reader.ReadU32LE(peerVersion)) {
    return RESULT_INVALID_DATA;
  }
  // One frame in 256 of random bytes passes the padding check: every field must also be
  // what a phone sends before the frame counts as an announcement.
  if (!PhoneAddress(phoneAddress) || !DescriptionText(reader.Current(), reader.Remaining())) {
    return RESULT_INVALID_DATA;
  }
  // The description is cut so that the caller's 260-byte buffer stays terminated.
  if (deviceInfo != nullptr) {
    const size_t n = std::min(reader.Remaining(), kMaxDeviceDescription);
    std::memcpy(deviceInfo, reader.Current(), n);
    deviceInfo[n] = '\0';
  }
  if (peerVersion <= kLastRefusedPeerVersion) return RESULT_VERSION_MISMATCH;
  return RESULT_OK;
}
