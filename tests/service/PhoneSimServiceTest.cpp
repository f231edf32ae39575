// SPDX-License-Identifier: LGPL-2.1-or-later
// The service end to end: paired over WiFi with the simulated phone and a test card, then
// serving a client over the local link. The signature is checked against the card's
// certificate.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "CWifiInterface.h"
#include "ChildProcess.h"
#include "ServiceFixture.h"
#include "TestFiles.h"
#include "TestTrees.h"

namespace fs = std::filesystem;

namespace {

// SHA-256 DigestInfo of `text`, as an application hands it to CKM_RSA_PKCS.
std::vector<uint8_t> DigestInfo(const std::string& text) {
  std::vector<uint8_t> out = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                              0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  uint8_t md[32];
  unsigned n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
  // 19 prefix bytes and the 32-byte digest make 51 bytes, the length Recover has to give back.
  out.insert(out.end(), md, md + n);
  return out;
}

// What the certificate's public key recovers from the signature (PKCS#1 v1.5).
std::vector<uint8_t> Recover(const std::vector<uint8_t>& der, const std::vector<uint8_t>& sig) {
  // `d2i_X509` advances the pointer it is given, hence a copy.
  const uint8_t* p = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, long(der.size())),
                                                   X509_free);
  if (!cert) return {};
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new(X509_get0_pubkey(cert.get()), nullptr), EVP_PKEY_CTX_free);
  std::vector<uint8_t> out(sig.size());
  // Goes in as the room in `out` and comes back as the length recovered: a 256-byte signature over
  // a DigestInfo yields 51 bytes, and `out` is cut to that.
  size_t outLen = out.size();
  // No digest is set on the context, so the whole DigestInfo comes back and not the bare hash. Any
  // failure returns an empty vector, which cannot equal the data signed.
  if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_verify_recover(ctx.get(), out.data(), &outLen, sig.data(), sig.size()) != 1) {
    return {};
  }
  out.resize(outLen);
  return out;
}

}  // namespace

TEST(PhoneSimService, LoginAndConfirmedSignatureEndToEnd) {
  const fs::path build = testsupport::BuildDir();
  const fs::path sim = build / "tools/phone-sim/tolvane-phone-sim";
  const fs::path cards = build / "test-cards";
  ASSERT_TRUE(fs::exists(sim)) << "the simulated phone is not built: " << sim;
  ASSERT_TRUE(fs::exists(cards / "card2.profile")) << "no test cards in " << cards;
  DialogDriver gui;
  CApp app;
  app.resetPauseMs = 0;
  app.Initialize();
  auto* transport = new CWifiInterface(&app, 0);
  app.pInterface = transport;
  const uint32_t init = transport->Init();
  if (init == RESULT_NO_ADDRESS) GTEST_SKIP() << "no IPv4 address besides 127.0.0.1";
  ASSERT_EQ(init, RESULT_OK);
  testsupport::ChildProcess phone({sim.string(), "--card", (cards / "card2.profile").string(), "--pairing-code",
             transport->qrText, "--timeout", "60"});
  char info[260] = {};
  auto connected = std::async(std::launch::async, [&] { return app.Connect(info); });
  ASSERT_EQ(connected.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_EQ(connected.get(), RESULT_OK);
  ASSERT_EQ(app.GetCertificate(), RESULT_OK);
  ASSERT_EQ(app.StartThread(), RESULT_OK);

  std::vector<uint32_t> loginWords, signWords;
  uint32_t status = 1;
  std::vector<uint8_t> signature;
  const std::vector<uint8_t> data = DigestInfo("documento");
  std::atomic<bool> done{false};
  gui.Answer({{DialogAnswer::Ok}});
  std::thread client([&] {
    {
      LocalLinkClient login;
      uint32_t w = 0;
      if (login.Open() && login.SendRequest(CMD_LOGIN) && login.ReadWord(w)) {
        loginWords.push_back(w);
        for (const char* pin : {"9999", "1234"}) {
          if (!login.SendPin(pin) || !login.ReadWord(w)) break;
          loginWords.push_back(w);
          if (w == STATUS_WRONG_PIN && login.ReadWord(w)) loginWords.push_back(w);
        }
        login.SendStatus(0);
        login.WaitClosed();
      }
    }
    LocalLinkClient sign;
    uint32_t w = 0;
    if (sign.Open() &&
        sign.SendRequest(CMD_SIGN, PIN_FROM_CLIENT, Utf16("CertFirmaDigital"), data) &&
        sign.ReadWord(w)) {
      signWords.push_back(w);
      if (sign.SendPin("1234") && sign.ReadWord(w)) signWords.push_back(w);
      sign.ReadFinalReply(status, signature);
    }
    done = true;
  });
  EXPECT_TRUE(gui.RunUntil([&] { return done.load(); }, 30000));
  client.join();
  app.StopThread();

  EXPECT_EQ(loginWords, (std::vector<uint32_t>{STATUS_PIN_REQUIRED, STATUS_WRONG_PIN, 2,
                                               STATUS_ACCEPTED}));
  EXPECT_EQ(signWords, (std::vector<uint32_t>{STATUS_PIN_REQUIRED, STATUS_CONFIRM_REQUIRED}));
  ASSERT_EQ(status, RESULT_OK);
  EXPECT_EQ(signature.size(), 256u);
  EXPECT_EQ(Recover(testsupport::ReadBytes(cards / "CertFirmaDigital.crt.der"), signature), data)
      << "signed with the key of the certificate the label names";
  ASSERT_EQ(gui.Seen().size(), 1u);
  EXPECT_EQ(gui.Seen()[0].primary, "Confirme la petición de firma digital");

  app.Reset();
  EXPECT_EQ(phone.Wait(10000), 0) << "the phone ends after the close command";
}
