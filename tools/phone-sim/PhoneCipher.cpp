// SPDX-License-Identifier: LGPL-2.1-or-later
#include "PhoneCipher.h"

#include <openssl/evp.h>

#include "OsslPtr.h"

namespace phonesim {

namespace {

// Encrypts, decrypts and hashes whole messages through OpenSSL's EVP calls, with one routine doing
// both cipher directions and leaving its output empty on failure.
bool RunCipher(bool encrypt, const ChannelKey& key, const uint8_t* in, size_t len,
               std::vector<uint8_t>& out) {
  // Padding adds 1 to 16 bytes, so one spare block is enough: 20 bytes encrypt to 32, and 32 bytes
  // to 48.
  out.assign(len + 16, 0);
  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  const uint8_t* iv = key.data();  // the first 16 key bytes
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv, encrypt ? 1 : 0) !=
          1) {
    out.clear();
    return false;
  }
  int written = 0;
  int last = 0;
  // When decrypting, the final call checks the padding, so a wrong key mostly shows up here.
  if (EVP_CipherUpdate(ctx.get(), out.data(), &written, in, int(len)) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + written, &last) != 1) {
    out.clear();
    return false;
  }
  out.resize(size_t(written) + size_t(last));
  return true;
}

}  // namespace

bool EncryptMessage(const ChannelKey& key, const uint8_t* plain, size_t len,
                    std::vector<uint8_t>& cipher) {
  return RunCipher(true, key, plain, len, cipher);
}

bool DecryptMessage(const ChannelKey& key, const uint8_t* cipher, size_t len,
                    std::vector<uint8_t>& plain) {
  // Padding makes even an empty message one full block, so a length of 0 or 20 cannot be a
  // ciphertext.
  if (len == 0 || len % 16 != 0) {
    plain.clear();
    return false;
  }
  return RunCipher(false, key, cipher, len, plain);
}

bool Sha256(const uint8_t* data, size_t len, ChannelKey& digest) {
  unsigned int size = 0;
  return EVP_Digest(data, len, digest.data(), &size, EVP_sha256(), nullptr) == 1 &&
         size == digest.size();
}

}  // namespace phonesim
