// SPDX-License-Identifier: LGPL-2.1-or-later
// The secure channel as a transport sees it while it pairs: it installs the key it agreed
// on and reads the WiFi announcement under that key. The wizard's core object (`CApp`)
// keeps the channel; a transport knows only this much of it.
#pragma once
#include <cstdint>

namespace tolvane {

class SecureChannel {
 public:
  virtual void SetSharedKey(const uint8_t* key, uint32_t len) = 0;
  // Hands back a malloc'd buffer that the caller frees with free(), also on failure.
  virtual uint32_t Decrypt(const uint8_t* cipher, uint32_t len, uint8_t** out,
                           uint32_t* outLen) = 0;

 protected:
  ~SecureChannel() = default;
};

}  // namespace tolvane
