// SPDX-License-Identifier: LGPL-2.1-or-later
// Pairing with the simulated phone in USB mode (tools/phone-sim) and the stand-in adb: the
// agreed key must carry the encrypted channel, and the phone's hello variants must end as
// the PC's rules say.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>

#include "ByteReader.h"
#include "CApp.h"
#include "CommandOutput.h"
#include "CUsbInterface.h"
#include "MessageCodes.h"
#include "ResultCodes.h"
#include "TestUser.h"
#include "UsbTestSupport.h"

extern char** environ;

using namespace tolvane;
using namespace usbtest;

namespace {

// One run of tolvane-phone-sim; killed at the end if still running.
class PhoneSim {
 public:
  // `as` (optional): the command line prefix that runs it as another user; its files
  // (cards, ready file, transcript) are then in `dir`, which that user owns.
  PhoneSim(const TempHome& home, std::vector<std::string> extra,
           const std::vector<std::string>& as = {}, const std::string& dir = "")
      : ready_(dir.empty() ? home.File("sim.ready") : dir + "/sim.ready") {
    std::filesystem::remove(ready_);
    const std::string cards = dir.empty() ? BuildDir() + "/test-cards" : dir + "/cards";
    if (dir.empty() &&
        std::system(("'" + SourceDir() + "/scripts/make-test-cards.sh' '" + cards + "' >/dev/null").c_str()) != 0)
      return;
    std::vector<std::string> args = as;
    const std::string transcript = dir.empty() ? home.File("sim.transcript") : dir + "/sim.transcript";
    args.insert(args.end(), {BuildDir() + "/tools/phone-sim/tolvane-phone-sim",
                             "--card", cards + "/card2.profile", "--mode", "usb",
                             "--listen-port", "0", "--ready-file", ready_,
                             "--transcript", transcript, "--timeout", "30"});
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
  }
  ~PhoneSim() {
    if (pid_ > 0 && !Exited(0)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The port it listens on, once the ready file is there (0 after 10 s without it).
  uint16_t WaitForPort() {
    for (int i = 0; i < 1000 && pid_ > 0; ++i) {
      const std::string text = ReadFile(ready_);
      if (!text.empty()) return uint16_t(std::stoi(text));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }
  // True when it ended within `ms`; its exit status then in `status`.
  bool Exited(int ms) {
    for (int waited = 0;; waited += 10) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        pid_ = 0;
        return true;
      }
      if (waited >= ms) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  int status = -1;

 private:
  std::string ready_;
  pid_t pid_ = 0;
};

class UsbSim : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!FakeAdb::Present()) GTEST_SKIP() << "tools/fake-adb/adb is not there";
    if (::access((BuildDir() + "/tools/phone-sim/tolvane-phone-sim").c_str(), X_OK) != 0)
      GTEST_SKIP() << "tolvane-phone-sim is not built";
    adb = std::make_unique<FakeAdb>(home);
    adb->SetState("device");
    InstallPcKey(home);
  }
  void TearDown() override {
    if (app.pInterface) {
      app.pInterface->Destroy();
      app.pInterface = nullptr;
    }
  }
  uint32_t Connect(PhoneSim& sim) {
    const uint16_t port = sim.WaitForPort();
    EXPECT_NE(port, 0) << "the simulated phone did not come up";
    app.pInterface = new CUsbInterface(&app, port);
    std::memset(info, 0, sizeof(info));
    return app.Connect(info);
  }
  // One certificate request over the channel: the phone answers with status 0 and count 2
  // only if both sides hold the same key.
  void ExpectWorkingChannel() {
    ASSERT_EQ(app.SendWord(CMD_GET_CERTIFICATES), RESULT_OK);
    std::vector<uint8_t> reply;
    ASSERT_EQ(app.ReceiveMessage(CApp::FrameRule::CipherBlocks, reply), RESULT_OK);
    EXPECT_EQ(U32LEAtOrZero(reply.data(), reply.size(), 0), 0u);
    EXPECT_EQ(U32LEAtOrZero(reply.data(), reply.size(), 4), 2u);
  }
  bool KeyIsZero() const {
    return std::all_of(std::begin(app.sharedKey), std::end(app.sharedKey), [](uint8_t b) { return b == 0; });
  }

  TempHome home;
  std::unique_ptr<FakeAdb> adb;
  CApp app;
  char info[260];
};

}  // namespace

TEST_F(UsbSim, PairsAndCarriesTheChannel) {
  for (const char* variant : {"", "x33", "y31"}) {
    SCOPED_TRACE(variant);
    std::vector<std::string> extra = {"--pc-key-file", home.File("tolvane_ecdh.key")};
    if (*variant) extra.insert(extra.end(), {"--hello-variant", variant});
    PhoneSim sim(home, extra);
    ASSERT_EQ(Connect(sim), RESULT_OK);
    EXPECT_STREQ(info, "samsung SM-A515F");
    ExpectWorkingChannel();
    EXPECT_EQ(app.CloseComm(), RESULT_OK);
    ASSERT_TRUE(sim.Exited(5000)) << "the close command ends the phone";
    EXPECT_EQ(sim.status, 0);
    app.pInterface->Destroy();
    app.pInterface = nullptr;
  }
}

// The public point printed by the key script is the one the phone must hold.
TEST_F(UsbSim, ScriptPointMatchesTheKeyFile) {
  std::filesystem::remove(home.File("tolvane_ecdh.key"));
  const std::string point =
      testsupport::FirstLineOf(testsupport::RunCommand("'" + SourceDir() + "/scripts/make-ecdh-key.sh'"));
  PhoneSim sim(home, {"--pc-public", point});
  ASSERT_EQ(Connect(sim), RESULT_OK);
  ExpectWorkingChannel();
}

TEST_F(UsbSim, FailingHellosAndRefusal) {
  const EcKey stranger = EcKey::Generate();
  const std::string strangerPoint = "04" + Hex(stranger.x) + Hex(stranger.y);
  struct Case {
    const char* what;
    std::vector<std::string> extra;
    uint32_t expected;
  } cases[] = {
      {"point off the curve", {"--hello-variant", "off-curve"}, RESULT_FAIL},
      {"empty hello", {"--hello-variant", "empty"}, RESULT_INVALID_DATA},
      {"short hello", {"--hello-variant", "short"}, RESULT_INVALID_DATA},
      {"version 42", {"--version", "42"}, RESULT_VERSION_MISMATCH},
      {"phone holds another PC point: refused", {"--pc-public", strangerPoint}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> extra = c.extra;
    if (c.extra[0] != "--pc-public") extra.insert(extra.end(), {"--pc-key-file", home.File("tolvane_ecdh.key")});
    std::memset(app.sharedKey, 0, sizeof(app.sharedKey));
    PhoneSim sim(home, extra);
    EXPECT_EQ(Connect(sim), c.expected);
    EXPECT_FALSE(app.IsConnected());
    if (c.expected != 1) {
      EXPECT_TRUE(KeyIsZero()) << "no key installed";
    }
    app.pInterface->Destroy();
    app.pInterface = nullptr;
  }
}

// Another local user listening on the USB port plays the phone as well as the real app could
// (the PC's public point is no secret): the wizard must not say a word to it, so that it
// never gets to ask for (or hear) a PIN.
TEST_F(UsbSim, AnotherUsersListenerOnThePortHearsNothing) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run the phone as another user";
  TestUser squatter;
  ASSERT_TRUE(squatter.Made());
  char pattern[] = "/tmp/tolvane-squatter.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string cards = BuildDir() + "/test-cards";
  ASSERT_EQ(std::system(("'" + SourceDir() + "/scripts/make-test-cards.sh' '" + cards + "' >/dev/null").c_str()), 0);
  ASSERT_EQ(std::system(("cp -r '" + cards + "' '" + dir + "/cards' && chown -R " +
                         std::to_string(squatter.Uid()) + ":" + std::to_string(squatter.Gid()) + " '" +
                         dir + "'").c_str()),
            0);
  const EcKey pc = InstallPcKey(home);  // the one the wizard will use
  const std::string publicPoint = "04" + Hex(pc.x) + Hex(pc.y);
  {
    PhoneSim impostor(home, {"--pc-public", publicPoint}, squatter.As({}), dir);
    ASSERT_EQ(Connect(impostor), RESULT_USB_PORT_FOREIGN);
    EXPECT_FALSE(app.IsConnected());
    EXPECT_TRUE(KeyIsZero()) << "no key was agreed";
    app.pInterface->Destroy();
    app.pInterface = nullptr;
  }  // it would wait for more connections: ended here
  const std::string transcript = ReadFile(dir + "/sim.transcript");
  EXPECT_NE(transcript.find("listening"), std::string::npos) << transcript;
  EXPECT_EQ(transcript.find("key-confirmation"), std::string::npos)
      << "not one byte reached it:\n" << transcript;
  std::filesystem::remove_all(dir);

  // The same phone run by our own user pairs: the check is on the owner, nothing else.
  PhoneSim own(home, {"--pc-key-file", home.File("tolvane_ecdh.key")});
  ASSERT_EQ(Connect(own), RESULT_OK);
  ExpectWorkingChannel();
  EXPECT_NE(ReadFile(home.File("sim.transcript")).find("key-confirmation"), std::string::npos)
      << "the transcript shows what the PC sent";
}
