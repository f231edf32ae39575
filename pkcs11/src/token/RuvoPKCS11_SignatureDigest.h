// SPDX-License-Identifier: LGPL-2.1-or-later
// The running hash of a hash-and-sign operation (OpenSSL EVP), and the DigestInfo it ends in.
#pragma once
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct SIGN_MECHANISM;

class SignatureDigest {
 public:
  // Starts hashing for `mechanism` (one with a hash). False when OpenSSL cannot.
  bool Start(const SIGN_MECHANISM& mechanism);
  // False when no hash was started or OpenSSL fails.
  bool Update(const uint8_t* data, size_t length);
  // The DigestInfo over everything given: the mechanism's prefix and the hash. Ends the hash;
  // false (and `out` empty) when none was started or OpenSSL fails.
  bool Finish(std::vector<uint8_t>& out);
  void Reset();
  bool Active() const { return context_ != nullptr; }

 private:
  struct ContextFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, ContextFree> context_;
  const SIGN_MECHANISM* mechanism_ = nullptr;
};
