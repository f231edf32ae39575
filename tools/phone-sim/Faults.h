// SPDX-License-Identifier: LGPL-2.1-or-later
// Faults that tests can ask the simulated phone to make, so that the PC's error paths run
// against a peer that misbehaves in a known way.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "PhoneCipher.h"

namespace phonesim {

enum class HelloVariant {
  Normal,
  X33,       // x written in 33 bytes with a leading zero byte
  Y31,       // y written in 31 bytes (the phone picks a key whose y starts with a zero byte)
  OffCurve,  // a point that is not on P-256
  Empty,     // a hello frame of length 0
  Short,     // the length of the whole hello, then only half of it, then the link closes
};

struct FaultOptions {
  long dropAfter = -1;  // close the link after this many messages from the PC; -1: never
  bool badFrameLength = false;
  bool wrongKey = false;
  bool garbage = false;
  uint32_t delayMs = 0;
  uint32_t announceDelayMs = 0;  // WiFi: between the connect to the PC and the announcement
  HelloVariant hello = HelloVariant::Normal;
};

bool ParseHelloVariant(const std::string& text, HelloVariant& variant);

// The key the phone encrypts its own messages with: the real one, or with --wrong-key
// another one (every byte inverted, so the IV differs too).
ChannelKey SendingKey(const FaultOptions& faults, const ChannelKey& key);

// The bytes that go on the wire for one encrypted message.
// --garbage: random bytes of the ciphertext's length that do not decrypt under the real key.
// --bad-frame-length: the length word alone, one less than the ciphertext's length (never a
// multiple of 16); no body follows, so a reader that rejects the length and reads the next
// length stays in step with the phone's next frame.
std::vector<uint8_t> ShapeFrame(const FaultOptions& faults, const ChannelKey& key,
                                std::vector<uint8_t> cipher);

}  // namespace phonesim
