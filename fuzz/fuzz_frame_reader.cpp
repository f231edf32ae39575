// SPDX-License-Identifier: LGPL-2.1-or-later
// The one reader of length words from outside, as a non-blocking reader meets it: any
// prefix of any stream. The first two input bytes choose the limit and the length rule.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "FrameLimits.h"
#include "FrameReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t limits[] = {0, 16, tolvane::kMaxWifiAnnouncement, tolvane::kMaxPhoneFrame};
  const uint32_t maxLength = limits[data[0] % 4];
  const bool blocks = data[1] & 1;
  const tolvane::LengthWord order =
      data[1] & 2 ? tolvane::LengthWord::HostOrder : tolvane::LengthWord::LittleEndian;
  const tolvane::LengthRule rule =
      blocks ? tolvane::LengthRule([](uint32_t n) { return n != 0 && n % 16 == 0; })
             : tolvane::LengthRule();
  std::vector<uint8_t> body;
  size_t used = 0;
  const tolvane::FrameStatus s =
      tolvane::ParseFrame(data + 2, size - 2, maxLength, order, rule, body, &used);
  if (s == tolvane::FrameStatus::Ok) {
    // A whole frame: within the limit and the rule, and inside what was there.
    if (body.size() > maxLength || used != 4 + body.size() || used > size - 2) std::abort();
    if (blocks && (body.empty() || body.size() % 16 != 0)) std::abort();
  } else if (!body.empty() || used != 0) {
    std::abort();
  }
  return 0;
}
