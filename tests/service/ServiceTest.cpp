// SPDX-License-Identifier: LGPL-2.1-or-later
// Certificate requests and the presence probe: the reply's status is the service's last
// result, which every request rewrites.
#include "ServiceFixture.h"

// Checks the service from the client's side: PairWithCertificates sets up a pairing with a given
// result, RunClient runs the client's calls, and the tests compare the replies with LastResult and
// with what the phone and the dialogs recorded. The last result carries over from one request to
// the next, so the order of steps is part of each test. A refusal shows up in the certificate
// reply that follows it, and a probe clears it.
TEST_F(ServiceTest, CertificateRepliesFollowTheLastResult) {
  PairWithCertificates(RESULT_OK);
  CertReply r;
  ASSERT_TRUE(RunClient([&] { r = RequestCertificates(); }));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, RESULT_OK) << "right after pairing";
  EXPECT_EQ(r.body, ExpectedList());

  // A failed request leaves its code for the next certificate reply, which keeps it.
  SetLastResult(RESULT_CANCELLED);
  // Two rounds, since a reply that reset the code would still pass the first and fail only in the
  // second.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(RunClient([&] { r = RequestCertificates(); }));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, RESULT_CANCELLED) << "request " << i;
    EXPECT_TRUE(r.body.empty()) << "an error reply is exactly {code, 4}";
  }

  bool probed = false;
  ASSERT_TRUE(RunClient([&] { probed = Probe(); }));
  EXPECT_TRUE(probed);
  EXPECT_EQ(LastResult(), RESULT_OK) << "a probe leaves the last result at 0";
  ASSERT_TRUE(RunClient([&] { r = RequestCertificates(); }));
  EXPECT_EQ(r.status, RESULT_OK) << "after a probe";
  EXPECT_EQ(r.body, ExpectedList());
  EXPECT_EQ(phone->Received().size(), 1u) << "the phone is asked only during pairing";
  EXPECT_TRUE(gui.Seen().empty());
}

TEST_F(ServiceTest, UnverifiedCertificatesAnswerWithTheWarningCode) {
  PairWithCertificates(RESULT_CERT_UNVERIFIED);
  CertReply r;
  ASSERT_TRUE(RunClient([&] { r = RequestCertificates(); }));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, RESULT_CERT_UNVERIFIED);
}

TEST_F(ServiceTest, CertificatesAfterARefusedSignature) {
  PairWithCertificates(RESULT_OK);
  phone->Run(RefusedSignature);
  gui.Answer({{DialogAnswer::Cancel}});
  uint32_t signStatus = 0;
  CertReply r;
  ASSERT_TRUE(RunClient([&] {
    LocalLinkClient client;
    uint32_t word = 0;
    std::vector<uint8_t> body;
    if (!client.Open() ||
        !client.SendRequest(CMD_SIGN, PIN_FROM_CLIENT, Utf16("CertFirmaDigital"), {1, 2, 3}) ||
        !client.ReadWord(word) || !client.SendPin("1234") || !client.ReadWord(word) ||
        !client.ReadFinalReply(signStatus, body)) {
      return;
    }
    client.Close();
    r = RequestCertificates();
  }));
  EXPECT_EQ(signStatus, RESULT_CANCELLED);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, RESULT_CANCELLED);
  EXPECT_TRUE(r.body.empty());
}
