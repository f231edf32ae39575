// SPDX-License-Identifier: LGPL-2.1-or-later
#include "KeyAgreement.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstring>
#include <memory>

#include "ResultCodes.h"

using namespace tolvane;

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
// BN_clear_free zeroes the number before releasing it; the BIGNUM held this way below is the
// private scalar.
struct BnClearFree {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
// The scalar sits in the secure heap (BN_secure_new), which OSSL_PARAM_free clears.
struct ParamClearFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnClearFree>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, ParamClearFree>;

// Another name for P-256. The array is writable because OSSL_PARAM_construct_utf8_string takes a
// non-const char pointer; the size 0 passed with it means "measure the string".
char kCurveName[] = "prime256v1";

// `selection` tells OpenSSL which parts to import: the public point for the phone, the key pair
// for the PC. The caller owns the result, which is null on failure.
PkeyPtr KeyFromParams(const OSSL_PARAM* params, int selection) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, selection, const_cast<OSSL_PARAM*>(params)) != 1)
    return nullptr;
  return PkeyPtr(key);
}

// The phone's point, accepted only when it is a valid point of P-256.
PkeyPtr PeerKey(const uint8_t* x, const uint8_t* y) {
  // 65 bytes: the format byte at 0, x at 1 to 32, y at 33 to 64.
  uint8_t point[1 + 2 * kEcdhCoordinateSize];
  point[0] = 0x04;  // uncompressed
  std::memcpy(point + 1, x, kEcdhCoordinateSize);
  std::memcpy(point + 1 + kEcdhCoordinateSize, y, kEcdhCoordinateSize);
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, kCurveName, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point)),
      OSSL_PARAM_construct_end()};
  PkeyPtr key = KeyFromParams(params, EVP_PKEY_PUBLIC_KEY);
  if (!key) return nullptr;
  PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  // Multiplying the private scalar with a point off the curve could give away parts of the scalar,
  // so the full check comes before any derivation.
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return key;
}

// The PC's key from its private scalar; null unless 1 <= d < order.
PkeyPtr PrivateKey(const uint8_t* scalar, size_t length) {
  if (length != kEcdhScalarSize) return nullptr;
  // `d` is declared before the builder and so outlives it: the builder keeps a pointer to the
  // number until OSSL_PARAM_BLD_to_param copies it.
  BnPtr d(BN_secure_new());
  if (!d || !BN_bin2bn(scalar, int(length), d.get())) return nullptr;
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurveName, 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1)
    return nullptr;
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return nullptr;
  PkeyPtr key = KeyFromParams(params.get(), EVP_PKEY_KEYPAIR);
  if (!key) return nullptr;
  PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  // The length alone does not settle the range: the order lies a little below 2^256, so some
  // 32-byte values are too large.
  if (!check || EVP_PKEY_private_check(check.get()) != 1) return nullptr;
  return key;
}

// The x-coordinate of (PC scalar x phone point), 32 bytes.
bool DeriveSharedX(EVP_PKEY* pcKey, EVP_PKEY* peer, SecureBytes& secret) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pcKey, nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer, 1) != 1)
    return false;
  // Goes in as the room available and comes back as the bytes written. An x with leading zeros
  // still fills all 32 bytes, so both sides hash the same input.
  size_t length = secret.Size();
  return EVP_PKEY_derive(ctx.get(), secret.Data(), &length) == 1 && length == secret.Size();
}

}  // namespace

bool Sha256Digest(const uint8_t* data, size_t length, uint8_t* digest) {
  unsigned int written = 0;
  return EVP_Digest(data, length, digest, &written, EVP_sha256(), nullptr) == 1 &&
         written == kEcdhKeySize;
}

// One plain SHA-256 over the input. `*outLength` is the capacity on entry and 32 on success; on
// failure null is returned and neither output is changed.
void* KDF1_SHA256(const void* in, size_t inLength, void* out, size_t* outLength) {
  if (!out || !outLength || *outLength < kEcdhKeySize) return nullptr;
  uint8_t digest[kEcdhKeySize];
  if (!Sha256Digest(static_cast<const uint8_t*>(in), inLength, digest)) return nullptr;
  std::memcpy(out, digest, sizeof(digest));
  // The digest is the channel key itself, so the stack copy must not linger.
  WipeSecret(digest, sizeof(digest));
  *outLength = kEcdhKeySize;
  return out;
}

// Builds the key just as the handshake does and discards it, so a scalar accepted from the key
// file passes the same test there.
bool IsValidEcdhScalar(const uint8_t* scalar, size_t length) {
  return PrivateKey(scalar, length) != nullptr;
}

// `*keyLength` holds the room in `key` on entry, at least 32, and becomes 32 on success: 64 comes
// back as 32.
uint32_t EcdhHandShake(uint8_t* key, uint32_t* keyLength, const uint8_t* x, const uint8_t* y,
                       uint32_t coordinateLength, const SecureBytes& privateScalar) {
  try {
    if (!key || !keyLength || *keyLength < kEcdhKeySize || coordinateLength != kEcdhCoordinateSize)
      return RESULT_FAIL;
    PkeyPtr peer = PeerKey(x, y);
    if (!peer) return RESULT_FAIL;
    PkeyPtr own = PrivateKey(privateScalar.Data(), privateScalar.Size());
    if (!own) return RESULT_KEYFILE_MALFORMED;
    SecureBytes secret(kEcdhCoordinateSize);
    if (!DeriveSharedX(own.get(), peer.get(), secret)) return RESULT_FAIL;
    // KDF1_SHA256 writes through a size_t pointer, which may be wider than the caller's uint32_t,
    // hence the local copy.
    size_t written = *keyLength;
    if (!KDF1_SHA256(secret.Data(), secret.Size(), key, &written)) return RESULT_FAIL;
    *keyLength = uint32_t(written);
    return RESULT_OK;
  } catch (...) {
    return RESULT_FAIL;
  }
}
