// SPDX-License-Identifier: LGPL-2.1-or-later
// The one bounds-checked reader for byte strings that come from outside (the phone, local
// clients, files). Every read checks that there is room; a failed read leaves the position
// where it was, so a parser can stop cleanly at the first short field.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tolvane {

class ByteReader {
 public:
  ByteReader(const void* data, size_t size)
      : data_(static_cast<const uint8_t*>(data)), size_(data ? size : 0) {}

  size_t Remaining() const { return size_ - pos_; }
  size_t Position() const { return pos_; }
  bool HasRoom(size_t n) const { return n <= Remaining(); }
  const uint8_t* Current() const { return data_ + pos_; }

  bool ReadU8(uint8_t& out) {
    if (!HasRoom(1)) return false;
    out = data_[pos_++];
    return true;
  }

  // Little-endian u32, as on the phone link.
  bool ReadU32LE(uint32_t& out) {
    if (!HasRoom(4)) return false;
    const uint8_t* p = data_ + pos_;
    out = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    pos_ += 4;
    return true;
  }

  // Host-order u32, as on the local link.
  bool ReadU32Host(uint32_t& out) {
    if (!HasRoom(4)) return false;
    std::memcpy(&out, data_ + pos_, 4);
    pos_ += 4;
    return true;
  }

  // Points `out` at the next n bytes (inside the caller's buffer) and moves past them.
  bool ReadBytes(size_t n, const uint8_t*& out) {
    if (!HasRoom(n)) return false;
    out = data_ + pos_;
    pos_ += n;
    return true;
  }

  bool Skip(size_t n) {
    if (!HasRoom(n)) return false;
    pos_ += n;
    return true;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// A word that a short message does not hold reads as 0: used on purpose where the
// protocol relies on a zero-filled buffer, never by reading past the message.
inline uint32_t U32LEAtOrZero(const void* data, size_t size, size_t offset) {
  ByteReader r(data, size);
  uint32_t v = 0;
  if (!r.Skip(offset) || !r.ReadU32LE(v)) return 0;
  return v;
}

}  // namespace tolvane
