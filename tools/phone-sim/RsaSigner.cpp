// SPDX-License-Identifier: LGPL-2.1-or-later
#include "RsaSigner.h"

#include <openssl/rsa.h>

#include "OsslPtr.h"

namespace phonesim {

// Signs the caller's bytes as they are with PKCS#1 v1.5 padding, leaving the signature empty on
// failure.
bool SignPkcs1(EVP_PKEY* key, const uint8_t* data, size_t len, std::vector<uint8_t>& signature) {
  signature.clear();
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return false;
  }
  size_t size = 0;
  // A null buffer only asks for the largest size, 256 bytes for a 2048-bit key; the second call
  // signs.
  if (EVP_PKEY_sign(ctx.get(), nullptr, &size, data, len) != 1) return false;
  signature.resize(size);
  if (EVP_PKEY_sign(ctx.get(), signature.data(), &size, data, len) != 1) {
    signature.clear();
    return false;
  }
  signature.resize(size);
  return true;
}

}  // namespace phonesim
