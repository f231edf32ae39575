// SPDX-License-Identifier: LGPL-2.1-or-later
// Builds frames and records into a byte vector, fields in order.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tolvane {

// Appends fields to a growing byte vector; the integer writers go through Bytes and each call
// returns the writer, so fields can be chained in wire order.
class ByteWriter {
 public:
  ByteWriter() = default;
  explicit ByteWriter(size_t reserve) { bytes_.reserve(reserve); }

  ByteWriter& U8(uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  ByteWriter& U32LE(uint32_t v) {
    // Shifts fix the order on any host: 0x01020304 is stored as 04 03 02 01.
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return Bytes(b, 4);
  }
  ByteWriter& U32Host(uint32_t v) { return Bytes(&v, 4); }
  // The source must not lie inside this writer's own buffer, which may move while growing.
  ByteWriter& Bytes(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    if (n) bytes_.insert(bytes_.end(), b, b + n);
    return *this;
  }

  const std::vector<uint8_t>& Data() const { return bytes_; }
  std::vector<uint8_t>& Data() { return bytes_; }
  std::vector<uint8_t> Take() { return std::move(bytes_); }
  size_t Size() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace tolvane
