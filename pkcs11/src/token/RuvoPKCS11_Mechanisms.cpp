// SPDX-License-Identifier: LGPL-2.1-or-later
#include "token/RuvoPKCS11_Mechanisms.h"

namespace {

// DigestInfo ::= SEQUENCE { SEQUENCE { OID, NULL }, OCTET STRING hash } up to the hash.
const uint8_t kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                               0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
// The closing byte is the length of the hash that follows: 0x1c is 28, which must agree with
// digestLength in this hash's row of kMechanisms.
const uint8_t kSha224Prefix[] = {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1c};
const uint8_t kSha256Prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const uint8_t kSha384Prefix[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
const uint8_t kSha512Prefix[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

// CKM_RSA_PKCS keeps the flags it always had. The module verifies nothing, so the
// mechanisms it hashes for claim signing only.
constexpr CK_FLAGS kRawFlags = CKF_HW | CKF_SIGN | CKF_VERIFY;
// No CKF_VERIFY here, so an application that reads the flags does not expect C_Verify to work with
// these mechanisms.
constexpr CK_FLAGS kHashFlags = CKF_SIGN;

// The row order is the order callers see, so CKM_RSA_PKCS stays first. Its null digestName is what
// makes SignatureDigest::Start refuse it. In the other rows digestLength is compared with what
// OpenSSL returns, and prefix and hash together make the DigestInfo: for SHA256 19 + 32 = 51
// bytes.
const SIGN_MECHANISM kMechanisms[] = {
    {CKM_RSA_PKCS, nullptr, nullptr, 0, 0, kRawFlags},
    {CKM_SHA1_RSA_PKCS, "SHA1", kSha1Prefix, sizeof(kSha1Prefix), 20, kHashFlags},
    {CKM_SHA224_RSA_PKCS, "SHA224", kSha224Prefix, sizeof(kSha224Prefix), 28, kHashFlags},
    {CKM_SHA256_RSA_PKCS, "SHA256", kSha256Prefix, sizeof(kSha256Prefix), 32, kHashFlags},
    {CKM_SHA384_RSA_PKCS, "SHA384", kSha384Prefix, sizeof(kSha384Prefix), 48, kHashFlags},
    {CKM_SHA512_RSA_PKCS, "SHA512", kSha512Prefix, sizeof(kSha512Prefix), 64, kHashFlags},
};

}  // namespace

const SIGN_MECHANISM* SignMechanisms(size_t& count) {
  // Taken from the table itself, so an added row is counted without a change here.
  count = sizeof(kMechanisms) / sizeof(kMechanisms[0]);
  return kMechanisms;
}

// The pointer leads into the constant table and stays valid for the life of the module, which lets
// SignatureDigest keep it between calls.
const SIGN_MECHANISM* FindSignMechanism(CK_MECHANISM_TYPE type) {
  for (const SIGN_MECHANISM& m : kMechanisms) {
    if (m.type == type) return &m;
  }
  return nullptr;
}
