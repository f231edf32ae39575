// SPDX-License-Identifier: LGPL-2.1-or-later
// The phone's WiFi announcement. The first input byte chooses whether the rest is the frame
// as it came off the network (nearly always refused by the decryption) or a plaintext that
// is encrypted under the pairing key first, so that the reading behind it is reached.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "CApp.h"
#include "FuzzInput.h"
#include "PhoneScript.h"
#include "ResultCodes.h"
#include "WifiAnnouncement.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  static CApp app;
  static bool keyed = false;
  if (!keyed) {
    fuzz::KeyChannel(app);
    keyed = true;
  }
  fuzz::FuzzInput in(data, size);
  const bool plain = in.Byte() & 1;
  std::vector<uint8_t> frame = in.Rest();
  if (plain) {
    std::vector<uint8_t> whole = fuzz::EncryptedFrame(app, frame);
    frame.assign(whole.begin() + 4, whole.end());  // the ciphertext without its length
  }
  char deviceInfo[260];
  std::memset(deviceInfo, 0x7F, sizeof(deviceInfo));
  uint32_t address = 0;
  const uint32_t rc = ReadWifiAnnouncement(app, frame, deviceInfo, address);
  // Whatever was announced, the description stays inside the device buffer, terminated.
  if (std::memchr(deviceInfo, 0, sizeof(deviceInfo)) == nullptr && deviceInfo[0] != 0x7F) {
    std::abort();
  }
  if (rc == tolvane::RESULT_OK && !plain && frame.size() % 16 != 0) std::abort();
  return 0;
}
