// SPDX-License-Identifier: LGPL-2.1-or-later
#include "PairingCode.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

namespace tolvane {

namespace {
// Builds the WiFi pairing code, hashes its random part into the link key and encodes bytes as
// base64 text. The code and the key are prepared in local buffers and moved out only on success,
// so a failure leaves the caller's objects as they were. The marker, address and port have no
// influence on the key.
struct BioFreeAll {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
using BioChain = std::unique_ptr<BIO, BioFreeAll>;
}  // namespace

bool MakePairingCode(const uint8_t address[4], uint16_t port, SecureBytes& code) {
  SecureBytes out(kPairingCodeSize);
  uint8_t* p = out.Data();
  p[0] = uint8_t(kPairingMarker);
  p[1] = uint8_t(kPairingMarker >> 8);
  std::memcpy(p + 2, address, 4);
  p[6] = uint8_t(port);
  p[7] = uint8_t(port >> 8);
  if (RAND_bytes(p + kPairingRandomOffset, int(kPairingRandomSize)) != 1) return false;
  code = std::move(out);
  return true;
}

bool DerivePairingKey(const SecureBytes& code, SecureBytes& key) {
  if (code.Size() < kPairingRandomOffset + kPairingRandomSize) return false;
  SecureBytes digest(32);
  unsigned int len = 0;
  if (EVP_Digest(code.Data() + kPairingRandomOffset, kPairingRandomSize, digest.Data(), &len,
                 EVP_sha256(), nullptr) != 1 ||
      len != digest.Size()) {
    return false;
  }
  key = std::move(digest);
  return true;
}

bool Base64NoNewlines(const uint8_t* data, size_t size, std::string& text) {
  BIO* sink = BIO_new(BIO_s_mem());
  if (sink == nullptr) return false;
  BIO* filter = BIO_new(BIO_f_base64());
  if (filter == nullptr) {
    BIO_free(sink);
    return false;
  }
  // From here the chain owns both BIOs; the sink must not be freed separately.
  BioChain chain(BIO_push(filter, sink));
  BIO_set_flags(chain.get(), BIO_FLAGS_BASE64_NO_NL);
  // The filter encodes groups of three bytes, so the flush is needed to push out an incomplete
  // last group with its padding.
  if (BIO_write(chain.get(), data, int(size)) != int(size) || BIO_flush(chain.get()) != 1) {
    return false;
  }
  char* encoded = nullptr;
  const long n = BIO_get_mem_data(sink, &encoded);
  if (n < 0) return false;
  text.assign(encoded, size_t(n));
  // The text is the pairing key's source: no copy of it stays behind in freed memory.
  OPENSSL_cleanse(encoded, size_t(n));
  return true;
}

}  // namespace tolvane
