// SPDX-License-Identifier: LGPL-2.1-or-later
// Splits a fuzzer's input into the pieces a harness needs, through the one bounds-checked
// reader: whatever the input, every piece lies inside it and a short input just ends early.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ByteReader.h"

namespace fuzz {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : reader_(data, size) {}

  bool Empty() const { return reader_.Remaining() == 0; }
  uint8_t Byte(uint8_t fallback = 0) {
    uint8_t b = fallback;
    reader_.ReadU8(b);
    return b;
  }
  uint32_t Word(uint32_t fallback = 0) {
    uint32_t w = fallback;
    reader_.ReadU32LE(w);
    return w;
  }
  // A piece announced by a 16-bit length, cut to what is left.
  std::vector<uint8_t> Piece() {
    uint16_t length = Byte();
    length = uint16_t(length | Byte() << 8);
    return Take(length);
  }
  std::vector<uint8_t> Take(size_t n) {
    if (n > reader_.Remaining()) n = reader_.Remaining();
    const uint8_t* p = nullptr;
    reader_.ReadBytes(n, p);
    return std::vector<uint8_t>(p, p + n);
  }
  std::vector<uint8_t> Rest() { return Take(reader_.Remaining()); }

 private:
  tolvane::ByteReader reader_;
};

}  // namespace fuzz
