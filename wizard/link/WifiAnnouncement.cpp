// SPDX-License-Identifier: LGPL-2.1-or-later
#include "WifiAnnouncement.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ByteReader.h"
#include "CApp.h"
#include "MallocBytes.h"
#include "ResultCodes.h"

using namespace tolvane;

namespace {

// Turns a received frame into the phone's address and description, or into a result code. The
// version is judged last, so a phone refused for its version has still filled in both.
constexpr size_t DEVICE_INFO_SIZE = 260;

}  // namespace

uint32_t ReadWifiAnnouncement(CApp& app, const std::vector<uint8_t>& frame, char* deviceInfo,
                              uint32_t& phoneAddress) {
  // The cancel message is not encrypted, so it must be recognised before Decrypt.
  if (frame.size() == 4 && U32LEAtOrZero(frame.data(), 4, 0) == RESULT_CANCELLED) {
    return RESULT_CANCELLED;
  }
  uint8_t* raw = nullptr;
  uint32_t plainLen = 0;
  const uint32_t rc = app.Decrypt(frame.data(), uint32_t(frame.size()), &raw, &plainLen);
  // Owned before the result is checked, so each return below frees it.
  MallocBytes plain(raw);
  if (rc != RESULT_OK) return rc;

  ByteReader reader(plain.get(), plainLen);
  uint32_t peerVersion = 0;
  if (!reader.ReadU32LE(phoneAddress) || !reader.ReadU32LE(peerVersion)) {
    return RESULT_INVALID_DATA;
  }
  // The description is cut so that the caller's 260-byte buffer stays terminated.
  if (deviceInfo != nullptr) {
    // With 300 bytes remaining, 259 are copied and the zero goes to index 259.
    const size_t n = std::min(reader.Remaining(), DEVICE_INFO_SIZE - 1);
    std::memcpy(deviceInfo, reader.Current(), n);
    deviceInfo[n] = '\0';
  }
  if (peerVersion <= LAST_REFUSED_PEER_VERSION) return RESULT_VERSION_MISMATCH;
  return RESULT_OK;
}
