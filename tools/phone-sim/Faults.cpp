// SPDX-License-Identifier: LGPL-2.1-or-later
#include "Faults.h"

#include <openssl/rand.h>

#include "ByteWriter.h"

namespace phonesim {

bool ParseHelloVariant(const std::string& text, HelloVariant& variant) {
  static const struct {
    const char* name;
    HelloVariant variant;
  } kNames[] = {{"x33", HelloVariant::X33},           {"y31", HelloVariant::Y31},
                {"off-curve", HelloVariant::OffCurve}, {"empty", HelloVariant::Empty},
                {"short", HelloVariant::Short},       {"normal", HelloVariant::Normal}};
  for (const auto& n : kNames) {
    if (text == n.name) {
      variant = n.variant;
      return true;
    }
  }
  return false;
}

ChannelKey SendingKey(const FaultOptions& faults, const ChannelKey& key) {
  ChannelKey out = key;
  if (faults.wrongKey) {
    for (auto& b : out) b = uint8_t(~b);
  }
  return out;
}

std::vector<uint8_t> ShapeFrame(const FaultOptions& faults, const ChannelKey& key,
                                std::vector<uint8_t> cipher) {
  if (faults.garbage && !cipher.empty()) {
    // Random bytes can end in valid padding by chance; draw again until they cannot
    // be read, so the fault is the same on every run.
    std::vector<uint8_t> plain;
    do {
      RAND_bytes(cipher.data(), int(cipher.size()));
    } while (DecryptMessage(key, cipher.data(), cipher.size(), plain));
  }
  tolvane::ByteWriter frame(4 + cipher.size());
  if (faults.badFrameLength) {
    frame.U32LE(uint32_t(cipher.size() - 1));
    return frame.Take();
  }
  frame.U32LE(uint32_t(cipher.size())).Bytes(cipher.data(), cipher.size());
  return frame.Take();
}

}  // namespace phonesim
