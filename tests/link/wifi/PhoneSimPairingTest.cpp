// SPDX-License-Identifier: LGPL-2.1-or-later
// WiFi pairing and certificate reading end to end against the simulated phone
// (tools/phone-sim) with the test cards, over real TCP on this machine's LAN address.
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ByteReader.h"
#include "CApp.h"
#include "CWifiInterface.h"
#include "ChildProcess.h"
#include "ResultCodes.h"
#include "TestFiles.h"
#include "TestTrees.h"
#include "WifiPairing.h"
#include "WifiPhone.h"

using namespace tolvane;
using testsupport::ChildProcess;
using wifitest::Pairing;
namespace fs = std::filesystem;

namespace {

// How long the simulated phone may take to end by itself.
constexpr auto kPhoneEndWait = std::chrono::seconds(15);

class PhoneSimPairing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string build = testsupport::BuildDir();
    const std::string source = testsupport::SourceDir();
    sim = build + "/tools/phone-sim/tolvane-phone-sim";
    cards = build + "/test-cards";
    const std::string make = "'" + source + "/scripts/make-test-cards.sh' '" + cards.string() +
                             "' >/dev/null 2>&1";
    cardsReady = std::system(make.c_str()) == 0;
  }

  void SetUp() override {
    SKIP_WITHOUT_LAN_ADDRESS();
    ASSERT_TRUE(fs::exists(sim)) << "the simulated phone is not built: " << sim;
    ASSERT_TRUE(cardsReady) << "scripts/make-test-cards.sh failed for " << cards;
    char dir[] = "/tmp/tolvane-wifi-sim.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    temp = dir;
  }
  void TearDown() override {
    if (!temp.empty()) fs::remove_all(temp);
  }

  // A profile of our own: the card3 certificates with other settings.
  fs::path Profile(const std::string& settings) {
    const fs::path path = temp / "card.profile";
    std::ofstream out(path);
    out << settings << "\n";
    for (const char* rec : {"0x01,CertAutenticacion", "0x02,CertFirmaDigital"}) {
      const std::string name = std::strchr(rec, ',') + 1;
      out << "cert=" << rec << "," << (cards / (name + ".crt.der")).string() << ","
          << (cards / (name + ".key.pem")).string() << "\n";
    }
    return path;
  }

  std::vector<std::string> SimArgs(const fs::path& profile, const std::string& pairingCode,
                                   std::vector<std::string> more = {}) {
    std::vector<std::string> args = {sim.string(), "--card", profile.string(),
                                     "--pairing-code", pairingCode, "--timeout", "30"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  static fs::path sim, cards;
  static bool cardsReady;
  fs::path temp;
};
fs::path PhoneSimPairing::sim, PhoneSimPairing::cards;
bool PhoneSimPairing::cardsReady = false;

// Writes the pairing picture's raster (4 x 4 pixels per module) on the window's light
// background to a PNG, as the screen shows it.
bool WriteQrPng(const CWifiInterface& t, const fs::path& path) {
  const int side = int(t.qrModules) * 4, margin = 24, canvas = side + 2 * margin;
  std::vector<uint8_t> pixels(size_t(canvas) * canvas * 3, 0xF5);
  for (int y = 0; y < side; ++y)
    std::memcpy(&pixels[(size_t(y + margin) * canvas + margin) * 3],
                &t.qrRaster[size_t(y) * side * 3], size_t(side) * 3);
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, FALSE, 8, canvas,
                                           canvas, canvas * 3, nullptr, nullptr);
  const bool ok = pb && gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr);
  if (pb) g_object_unref(pb);
  return ok;
}

// card3: pairing from the code (given as text, or read from the QR picture by the phone),
// then the certificates: three exportable records in the phone's order, the 0xC1 one kept.
TEST_F(PhoneSimPairing, PairsAndReadsTheCardsCertificates) {
  for (bool fromPicture : {false, true}) {
    SCOPED_TRACE(fromPicture ? "code read from the QR picture" : "code given as text");
    Pairing p;
    ASSERT_TRUE(p.Start());
    std::vector<std::string> args = {sim.string(), "--card", (cards / "card3.profile").string(),
                                     "--timeout", "30"};
    if (fromPicture) {
      if (std::system("command -v zbarimg >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
      const fs::path png = temp / "qr.png";
      ASSERT_TRUE(WriteQrPng(*p.transport, png));
      args.insert(args.end(), {"--qr-image", png.string()});
    } else {
      args.insert(args.end(), {"--pairing-code", p.qrText});
    }
    ChildProcess phone(args, temp / "sim.log");

    ASSERT_EQ(p.ConnectAndFinish(), RESULT_OK);
    EXPECT_STREQ(p.info, "samsung SM-A515F");
    ASSERT_EQ(p.app.GetCertificate(), RESULT_OK);
    EXPECT_EQ(p.app.certCount, 4u);

    uint8_t* list = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(p.app.GetAvailableCertificate(&list, &n), RESULT_OK);
    ByteReader r(list, n);
    uint32_t count = 0;
    ASSERT_TRUE(r.ReadU32Host(count));
    EXPECT_EQ(count, 3u);
    for (const std::string name : {"CertAutenticacion", "CertFirmaDigital", "CertCifrado"}) {
      uint32_t labelLen = 0, certLen = 0;
      const uint8_t* label = nullptr;
      const uint8_t* cert = nullptr;
      ASSERT_TRUE(r.ReadU32Host(labelLen) && r.ReadBytes(labelLen, label) &&
                  r.ReadU32Host(certLen) && r.ReadBytes(certLen, cert))
          << name;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(label), labelLen), name);
      EXPECT_EQ(std::vector<uint8_t>(cert, cert + certLen), testsupport::ReadBytes(cards / (name + ".crt.der")))
          << name;
    }
    EXPECT_EQ(r.Remaining(), 0u);
    std::free(list);

    EXPECT_EQ(p.app.CloseComm(), RESULT_OK);
    EXPECT_EQ(phone.Wait(kPhoneEndWait), 0) << "the phone ends after the close command";
  }
}

// What the phone's card or app says, as the pairing worker sees it.
TEST_F(PhoneSimPairing, PhoneSettingsDecideTheResults) {
  struct Case {
    const char* what;
    std::string settings;
    std::vector<std::string> options;
    uint32_t connectResult;
    uint32_t certResult;
    uint32_t count;
  };
  const Case cases[] = {
      {"status 0x80090353 counts as read", "status=0x80090353", {}, RESULT_OK,
       RESULT_CERT_UNVERIFIED, 2},
      {"status 0x80090355: expired", "status=0x80090355", {}, RESULT_OK, RESULT_CERT_EXPIRED, 0},
      {"version 42 is refused", "version=42", {}, RESULT_VERSION_MISMATCH, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pairing p;
    ASSERT_TRUE(p.Start());
    ChildProcess phone(SimArgs(Profile(c.settings), p.qrText, c.options), temp / "sim.log");
    ASSERT_EQ(p.ConnectAndFinish(), c.connectResult);
    EXPECT_STREQ(p.info, "samsung SM-A515F")
        << "the description is taken before the version is judged";
    if (c.connectResult != RESULT_OK) continue;
    EXPECT_EQ(p.app.GetCertificate(), c.certResult);
    EXPECT_EQ(p.app.certCount, c.count);
  }
}

// Whoever reaches the pairing port first, the phone with the code still pairs: a silent
// connection, the cancel message nobody asked for, garbage, and phones that announce under
// another key or with a frame that is not whole blocks are each turned away.
TEST_F(PhoneSimPairing, PhonePairsAfterStrangers) {
  struct Case {
    const char* what;
    std::vector<std::string> faultySim;  // options of a simulated phone that goes first
    std::vector<uint8_t> bytes;          // else what a plain connection sends
    bool silent = false;
  };
  const Case cases[] = {
      {"a silent connection", {}, {}, true},
      {"the cancel message, unasked", {}, {4, 0, 0, 0, 0x36, 0x00, 0x09, 0x80}},
      {"garbage", {}, {}},
      {"a phone announcing under another key", {"--wrong-key"}, {}},
      {"a phone whose frame is not whole blocks", {"--bad-frame-length"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pairing p;
    ASSERT_TRUE(p.Start());
    p.ConnectAsync();
    std::unique_ptr<wifitest::Intruder> stranger;
    if (!c.faultySim.empty()) {
      std::vector<std::string> options = c.faultySim;
      options.insert(options.end(), {"--timeout", "2"});
      ChildProcess faulty(SimArgs(Profile(""), p.qrText, options), temp / "faulty.log");
      faulty.Wait(kPhoneEndWait);  // it announced, was not called back, and gave up
    } else {
      const std::vector<uint8_t> bytes =
          c.bytes.empty() && !c.silent ? wifitest::GarbageFrame(p.code.key, 48) : c.bytes;
      stranger = std::make_unique<wifitest::Intruder>(p.code, bytes);
      ASSERT_TRUE(stranger->Connected());
      if (c.silent) {
        ASSERT_TRUE(wifitest::WaitFor([&] { return p.transport->waitingConnections.load() == 1; }));
      } else {
        EXPECT_TRUE(stranger->TurnedAway());
      }
    }
    ASSERT_EQ(p.connect.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "pairing is still open";
    ChildProcess phone(SimArgs(Profile(""), p.qrText), temp / "sim.log");
    ASSERT_EQ(p.Finish(), RESULT_OK);
    EXPECT_STREQ(p.info, "samsung SM-A515F");
    EXPECT_EQ(p.app.GetCertificate(), RESULT_OK);
    EXPECT_EQ(p.app.certCount, 2u);
    EXPECT_EQ(p.app.CloseComm(), RESULT_OK);
    EXPECT_EQ(phone.Wait(kPhoneEndWait), 0);
  }
}

}  // namespace
