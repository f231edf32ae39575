// SPDX-License-Identifier: LGPL-2.1-or-later
// The P-256 agreement and the derivation, checked against an independent EVP computation.
#include <gtest/gtest.h>

#include "KeyAgreement.h"
#include "ResultCodes.h"
#include "UsbTestSupport.h"

using namespace tolvane;
using namespace usbtest;

namespace {
// Runs EcdhHandShake and KDF1_SHA256 with fresh P-256 keys and fixed inputs, and compares the
// output as hex. Two generated pairs play PC and phone; ScalarOf copies the PC's scalar into the
// SecureBytes the agreement takes, and PhoneSideKey computes the same key from the other end. The
// failing cases prefill or zero the output buffer, so that a refused call can be seen to have
// written nothing.
SecureBytes ScalarOf(const EcKey& k) {
  SecureBytes s(32);
  std::memcpy(s.Data(), k.scalar.data(), 32);
  return s;
}
}  // namespace

TEST(KeyAgreement, KeyIsSha256OfTheSharedX) {
  const EcKey pc = EcKey::Generate(), phone = EcKey::Generate();
  uint8_t key[32] = {};
  uint32_t keyLength = sizeof(key);
  ASSERT_EQ(EcdhHandShake(key, &keyLength, phone.x.data(), phone.y.data(), 32, ScalarOf(pc)),
            RESULT_OK);
  EXPECT_EQ(keyLength, 32u);
  EXPECT_EQ(Hex(key, 32), Hex(PhoneSideKey(phone, pc)));
}

TEST(KeyAgreement, InvalidPeerPointOrScalarGivesNoKey) {
  const EcKey pc = EcKey::Generate(), phone = EcKey::Generate();
  Bytes offCurveY = phone.y;
  // For a given x only y and p - y are on the curve, so flipping the last bit of y takes the point
  // off it.
  offCurveY[31] ^= 1;
  const Bytes zero(32, 0);
  // The group order n of P-256: not a private key, nor is 0.
  const Bytes order = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,
                       0xff, 0xff, 0xff, 0xff, 0xff, 0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17,
                       0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};
  struct Case {
    const char* what;
    Bytes x, y, scalar;
    uint32_t expected;
  } cases[] = {
      {"point off the curve", phone.x, offCurveY, pc.scalar, RESULT_FAIL},
      {"point at zero", zero, zero, pc.scalar, RESULT_FAIL},
      {"scalar 0", phone.x, phone.y, zero, RESULT_KEYFILE_MALFORMED},
      {"scalar = order", phone.x, phone.y, order, RESULT_KEYFILE_MALFORMED},
  };
  for (const Case& c : cases) {
    SecureBytes scalar(32);
    std::memcpy(scalar.Data(), c.scalar.data(), 32);
    uint8_t key[32];
    // The fill of 0xAA prints as 64 times 'a', which is what an untouched key buffer must still
    // show after the call.
    std::memset(key, 0xAA, sizeof(key));
    uint32_t keyLength = sizeof(key);
    EXPECT_EQ(EcdhHandShake(key, &keyLength, c.x.data(), c.y.data(), 32, scalar), c.expected)
        << c.what;
    EXPECT_EQ(Hex(key, 32), std::string(64, 'a')) << c.what << ": no key written";
    EXPECT_TRUE(IsValidEcdhScalar(pc.scalar.data(), 32));
  }
}

TEST(KeyAgreement, Kdf1IsOneSha256AndRefusesShortOutput) {
  const Bytes secret(32, 0x5A);
  uint8_t out[40] = {};
  // The length goes in as the room available and comes out as the bytes written; 31 is one short
  // of a SHA-256 digest.
  size_t outLength = 31;
  EXPECT_EQ(KDF1_SHA256(secret.data(), secret.size(), out, &outLength), nullptr);
  EXPECT_EQ(outLength, 31u);
  EXPECT_EQ(Hex(out, sizeof(out)), std::string(80, '0')) << "nothing written";
  outLength = sizeof(out);
  EXPECT_EQ(KDF1_SHA256(secret.data(), secret.size(), out, &outLength), out);
  EXPECT_EQ(outLength, 32u);
  EXPECT_EQ(Hex(out, 32), Hex(Sha256(secret)));
}
