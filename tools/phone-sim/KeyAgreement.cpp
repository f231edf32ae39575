// SPDX-License-Identifier: LGPL-2.1-or-later
#include "KeyAgreement.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/obj_mac.h>

#include <fstream>
#include <iterator>

#include "Hex.h"
#include "SecureBytes.h"

namespace phonesim {

namespace {

// Builds P-256 keys from three sources and turns a key pair plus a peer's public key into the link
// key. Hex text and a private scalar both end as an uncompressed 65-byte point, which one helper
// imports into an EVP key, so both get the same curve check. Derivation then needs the phone's own
// generated key, which has a private half, and the PC's imported public one. Failures come back as
// null or false, with OpenSSL objects released by their owners.
constexpr const char* kCurve = "prime256v1";

EvpPkeyPtr PublicKeyFromPoint(const uint8_t* point, size_t len) {
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  // The builder keeps a reference to the point's bytes rather than a copy, so `point` must stay
  // valid until the parameters are built below.
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurve, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, len) != 1) {
    return nullptr;
  }
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  // Decoding the point checks that it lies on the curve.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  return EvpPkeyPtr(key);
}

// Hex decoding refuses blanks, so the newline that usually ends a text file has to go first. For
// "\nab\n" the first and last kept positions are 1 and 2, giving 2 - 1 + 1 = 2 characters.
std::string Trim(const std::string& s) {
  const size_t first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::string();
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

// Draws whole key pairs until one fits, since a y-coordinate cannot be chosen without finding a
// scalar for it. A failure of OpenSSL ends the loop rather than being retried.
EvpPkeyPtr GenerateP256Key(bool yLeadingZero) {
  while (true) {
    EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kCurve));
    if (!key) return nullptr;
    Coordinate x{}, y{};
    if (!PublicCoordinates(key.get(), x, y)) return nullptr;
    if (!yLeadingZero || y[0] == 0) return key;  // about one key in 256 for the variant
  }
}

bool PublicCoordinates(EVP_PKEY* key, Coordinate& x, Coordinate& y) {
  // Null on entry makes OpenSSL allocate the numbers, which the caller then owns.
  BIGNUM* bx = nullptr;
  BIGNUM* by = nullptr;
  const bool got = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &bx) == 1 &&
                   EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &by) == 1;
  // Ownership is taken before the result is checked, so x is released even when fetching y fails.
  BignumPtr ox(bx), oy(by);
  // Padding keeps the width at 32 bytes: a y that fits in 31 bytes gets a leading zero, which the
  // search for such keys relies on.
  return got && BN_bn2binpad(bx, x.data(), int(x.size())) == int(x.size()) &&
         BN_bn2binpad(by, y.data(), int(y.size())) == int(y.size());
}

EvpPkeyPtr PublicKeyFromHex(const std::string& hex, std::string& error) {
  std::vector<uint8_t> point;
  // One format byte and two 32-byte coordinates make 65 bytes, or 130 digits. The 04 marks an
  // uncompressed point; compressed forms are refused.
  if (!FromHex(Trim(hex), point) || point.size() != 65 || point[0] != 0x04) {
    error = "--pc-public needs 04||X||Y as 130 hex digits";
    return nullptr;
  }
  EvpPkeyPtr key = PublicKeyFromPoint(point.data(), point.size());
  if (!key) error = "--pc-public is not a point on P-256";
  return key;
}

EvpPkeyPtr PublicKeyFromScalarFile(const std::string& path, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read the PC's key file " + path;
    return nullptr;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<uint8_t> scalar;
  // The outcome is kept in a flag so that the text and the decoded scalar are wiped before either
  // path returns.
  const bool parsed = FromHex(Trim(text), scalar) && scalar.size() == 32;
  OPENSSL_cleanse(text.data(), text.size());
  tolvane::SecureBytes secret(32);
  if (parsed) std::copy(scalar.begin(), scalar.end(), secret.Data());
  OPENSSL_cleanse(scalar.data(), scalar.size());
  if (!parsed) {
    error = "the PC's key file must hold 64 hex digits: " + path;
    return nullptr;
  }
  // Public point = scalar x generator. EVP builds no public half from a bare private
  // scalar, so this one step uses the (current, not deprecated) EC_POINT interface.
  EcGroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  // The bytes are read as a big-endian number, which must lie from 1 to the group order minus 1.
  // Zero would give the point at infinity, which is no public key.
  BignumPtr d(BN_bin2bn(secret.Data(), int(secret.Size()), nullptr));
  EcPointPtr q(group ? EC_POINT_new(group.get()) : nullptr);
  uint8_t point[65];
  if (!group || !d || !q || BN_is_zero(d.get()) ||
      BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0 ||
      EC_POINT_mul(group.get(), q.get(), d.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_point2oct(group.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, point,
                         sizeof(point), nullptr) != sizeof(point)) {
    error = "the PC's key file holds no valid P-256 private scalar: " + path;
    return nullptr;
  }
  EvpPkeyPtr key = PublicKeyFromPoint(point, sizeof(point));
  if (!key) error = "cannot build the PC's public key";
  return key;
}

bool DeriveLinkKey(EVP_PKEY* own, EVP_PKEY* peer, ChannelKey& key) {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
  tolvane::SecureBytes secret(32);
  // Holds the buffer's capacity going in and the number of bytes written coming out. The hash
  // needs the full 32-byte x-coordinate, so another length is a failure.
  size_t len = secret.Size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.Data(), &len) != 1 || len != 32) {
    return false;
  }
  return Sha256(secret.Data(), secret.Size(), key);
}

}  // namespace phonesim
