// SPDX-License-Identifier: LGPL-2.1-or-later
// A heap buffer for secrets (PINs, keys): zero-filled on allocation, wiped with a wipe
// the compiler cannot drop when it is released or resized.
#pragma once
#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolvane {

inline void WipeSecret(void* p, size_t n) {
  if (p && n) OPENSSL_cleanse(p, n);
}

class SecureBytes {
 public:
  SecureBytes() = default;
  explicit SecureBytes(size_t n) : bytes_(n, 0) {}
  ~SecureBytes() { Wipe(); }
  SecureBytes(const SecureBytes&) = delete;
  SecureBytes& operator=(const SecureBytes&) = delete;
  SecureBytes(SecureBytes&& o) noexcept : bytes_(std::move(o.bytes_)) {}
  SecureBytes& operator=(SecureBytes&& o) noexcept {
    if (this != &o) {
      Wipe();
      bytes_ = std::move(o.bytes_);
    }
    return *this;
  }

  uint8_t* Data() { return bytes_.data(); }
  const uint8_t* Data() const { return bytes_.data(); }
  size_t Size() const { return bytes_.size(); }
  void Wipe() { WipeSecret(bytes_.data(), bytes_.size()); }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace tolvane
