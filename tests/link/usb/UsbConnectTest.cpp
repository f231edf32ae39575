// SPDX-License-Identifier: LGPL-2.1-or-later
// Pairing over USB with the stand-in adb first on PATH and the phone played by the test on
// a loopback port: the listing rules, the command lines, the verdict, the failure exits.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <optional>

#include "CApp.h"
#include "CUsbInterface.h"
#include "ResultCodes.h"
#include "SettingsFile.h"
#include "UsbTestSupport.h"

using namespace tolvane;
using namespace usbtest;

namespace {

using Lines = std::vector<std::string>;

const std::string kPhoneSerial = "RF8N31ABCDE";  // the stand-in adb's phone on USB
// Must match the logged command line exactly, because the tests count and compare whole lines.
const std::string kList = "adb devices -l";

// The forward uses the same port number on the PC and on the phone, and names the phone by serial
// so that other listed devices cannot receive it.
std::string ForwardLine(uint16_t port, const std::string& serial = kPhoneSerial) {
  return "adb -s " + serial + " forward tcp:" + std::to_string(port) + " tcp:" + std::to_string(port);
}

// Fixture with one PC key and one phone key per test, so a test can compute the expected shared
// key itself. `usb` is raw and goes through Destroy(); tests that connect repeatedly destroy it
// and set it to null between rounds.
class UsbConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!FakeAdb::Present()) GTEST_SKIP() << "tools/fake-adb/adb is not there yet";
    adb = std::make_unique<FakeAdb>(home);
    pc = InstallPcKey(home);
  }
  void TearDown() override {
    if (usb) usb->Destroy();
  }

  // Carries the public point of `phone`, the same key that PhoneSideKey later uses to work out
  // what the PC should have agreed.
  Bytes GoodHello(uint32_t version = 43) {
    return Frame(HelloPayload(version, "samsung SM-A515F", phone.x, phone.y));
  }
  // Runs Connect on a new transport; `answers` are the prompt's replies in turn.
  uint32_t Connect(uint16_t port, std::vector<int> answers = {}) {
    // Overwrites `usb` without releasing the old transport, so the caller must have destroyed that
    // one first.
    usb = new CUsbInterface(&app, port);
    // The answers are captured by value because the prompt is stored in the transport and outlives
    // this call's argument. Once they run out the reply is Cancel, so an unexpected extra prompt
    // ends Connect instead of looping, and shows up in `prompts`.
    usb->authorizationPrompt = [this, answers](const std::atomic<bool>*) {
      const size_t i = prompts++;
      return i < answers.size() ? answers[i] : CUsbInterface::kResponseCancel;
    };
    std::memset(info, 0, sizeof(info));
    return usb->Connect(info);
  }

  TempHome home;
  std::unique_ptr<FakeAdb> adb;
  EcKey pc;
  EcKey phone = EcKey::Generate();
  CApp app;
  CUsbInterface* usb = nullptr;
  size_t prompts = 0;
  char info[260];
};

}  // namespace

TEST_F(UsbConnect, ListingRules) {
  const int ok = CUsbInterface::kResponseOk, cancel = CUsbInterface::kResponseCancel;
  // `listings` counts the device listings of one Connect. With authorize-after=2: unauthorized,
  // OK, still unauthorized, OK, device, and one more before the key agreement make 4 listings and
  // 2 prompts. A case that fails at the first look has 1.
  struct Case {
    const char* what;
    std::string state;
    std::vector<int> answers;
    uint32_t expected;
    size_t prompts, listings;
  } cases[] = {
      // A pairing lists once more just before the key agreement.
      {"device", "device", {}, RESULT_OK, 0, 2},
      {"unauthorized, OK, then device", "unauthorized\nauthorize-after=1", {ok}, RESULT_OK, 1, 3},
      {"still unauthorized after OK: asked again", "unauthorized\nauthorize-after=2", {ok, ok},
       RESULT_OK, 2, 4},
      {"unauthorized, Cancel", "unauthorized", {cancel}, RESULT_CANCELLED, 1, 1},
      {"unauthorized, OK, then Cancel", "unauthorized", {ok, cancel}, RESULT_CANCELLED, 2, 2},
      {"unauthorized, window closed", "unauthorized", {-4}, RESULT_CANCELLED, 1, 1},
      {"offline", "offline", {}, RESULT_NO_DEVICE, 0, 1},
      {"empty listing", "none", {}, RESULT_NO_DEVICE, 0, 1},
      // Devices any local user can make the shared server list: never the phone.
      {"only an emulator", "none\nattach emulator-5554 device", {}, RESULT_ADB_NO_USB_PHONE, 0, 1},
      {"only a network device", "none\nattach 127.0.0.1:6000 device", {}, RESULT_ADB_NO_USB_PHONE, 0, 1},
      {"an emulator beside the phone", "device\nattach emulator-5554 device", {}, RESULT_OK, 0, 2},
      {"a network device beside an unauthorized phone, OK, then device",
       "unauthorized\nauthorize-after=1\nattach 127.0.0.1:6000 device", {ok}, RESULT_OK, 1, 3},
      {"a second phone on USB", "device\nattach ZY22 device usb", {}, RESULT_ADB_SEVERAL_USB_PHONES, 0, 1},
      {"a second phone on USB, not yet allowed", "device\nattach ZY22 unauthorized usb", {},
       RESULT_ADB_SEVERAL_USB_PHONES, 0, 1},
      {"a second phone on USB offline does not count", "device\nattach ZY22 offline usb", {}, RESULT_OK, 0, 2},
      {"the phone leaves between the first look and the key agreement", "device\ngone-after=1", {},
       RESULT_ADB_USB_PHONE_GONE, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(home.File(".fake-adb/log"));
    std::filesystem::remove(home.File(".fake-adb/listings"));
    adb->SetState(c.state);
    TestPhone device(GoodHello());
    ASSERT_TRUE(device.Bound());
    // Connect does not reset the counter, and the lambda uses it as the index into the answers, so
    // it must start from 0 in each case.
    prompts = 0;
    EXPECT_EQ(Connect(device.Port(), c.answers), c.expected);
    EXPECT_EQ(prompts, c.prompts);
    EXPECT_EQ(usb->IsConnected(), c.expected == RESULT_OK);
    const Lines log = adb->Log();
    const bool forwarded = std::find(log.begin(), log.end(), ForwardLine(device.Port())) != log.end();
    // When the phone leaves between the listings, the forward and the connection have already been
    // made; that case fails but still reaches the phone.
    const bool reachesPhone = c.expected == RESULT_OK || c.expected == RESULT_ADB_USB_PHONE_GONE;
    EXPECT_EQ(forwarded, reachesPhone);
    EXPECT_EQ(std::count(log.begin(), log.end(), kList), long(c.listings));
    for (const std::string& line : log)
      EXPECT_TRUE(line.find("forward") == std::string::npos || line == ForwardLine(device.Port()))
          << "every forward names the phone on USB: " << line;
    // Our end is closed before Finish, so the phone's side is not left on an open connection when
    // the test looks at what it received.
    usb->Close();
    device.Finish();
    EXPECT_EQ(device.accepted.load(), reachesPhone);
    EXPECT_EQ(device.confirmation.empty(), c.expected != RESULT_OK)
        << "a phone that left gets nothing after its hello";
    usb->Destroy();
    usb = nullptr;
  }
}

TEST_F(UsbConnect, CommandLinesWithTheDefaultPort) {
  adb->SetState("device");
  // The port is fixed here because the transport is created by SetInterface, which is given no
  // port; the eight zero bytes are an accepting verdict.
  TestPhone device(GoodHello(), Bytes(8, 0), 9500);
  if (!device.Bound()) GTEST_SKIP() << "port 9500 is in use on this machine";
  CApp core;
  ASSERT_EQ(core.SetInterface(241), RESULT_OK);  // no wizard: the default port
  ASSERT_EQ(core.pInterface->port, 9500);
  char deviceInfo[260] = {};
  EXPECT_EQ(core.Connect(deviceInfo), RESULT_OK);
  EXPECT_STREQ(deviceInfo, "samsung SM-A515F");
  core.pInterface->Close();
  core.pInterface->Destroy();
  core.pInterface = nullptr;
  // The whole log is compared, so an extra or reordered command fails too. The first listing picks
  // the phone, the second confirms it before the key agreement, and kill-server comes from
  // Destroy.
  EXPECT_EQ(adb->Log(), (Lines{"adb start-server", kList, "adb -s RF8N31ABCDE forward tcp:9500 tcp:9500",
                                kList, "adb kill-server"}));
}

TEST_F(UsbConnect, PortFromTheSettingsFileOnBothSides) {
  adb->SetState("device");
  TestPhone device(GoodHello());
  ASSERT_TRUE(device.Bound());
  WriteFile(home.File("tolvane.cfg"), "jumpintro=241;\nusbport=" + std::to_string(device.Port()) + ";\n",
            0644);
  // Takes no path, so it has to find the file just written in the temporary home.
  const SettingsValues settings = ReadSettingsFile();
  ASSERT_EQ(Connect(uint16_t(settings.usbPort)), RESULT_OK);
  usb->Close();
  device.Finish();
  EXPECT_TRUE(device.accepted) << "the connection went to the port of the settings file";
  // No kill-server yet: after a successful pairing the server stays until Destroy, which TearDown
  // calls later.
  EXPECT_EQ(adb->Log(), (Lines{"adb start-server", kList, ForwardLine(device.Port()), kList}));
}

TEST_F(UsbConnect, VerdictAndKeyConfirmation) {
  adb->SetState("device");
  // The verdict is 8 bytes and its byte 4 becomes the result, read as a signed byte and widened to
  // 32 bits: 0x01 gives 1, 0xFF gives 0xFFFFFFFF and 0x80 gives 0xFFFFFF80.
  struct Case {
    Bytes verdict;
    uint32_t expected;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, RESULT_OK},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0, 0xFF, 0xFF, 0xFF}, RESULT_OK},  // only byte 4 counts
      {{0, 0, 0, 0, 1, 0, 0, 0}, 1},
      {{0, 0, 0, 0, 0xFF, 0, 0, 0}, 0xFFFFFFFF},
      {{0, 0, 0, 0, 0x80, 0, 0, 0}, 0xFFFFFF80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Hex(c.verdict));
    TestPhone device(GoodHello(), c.verdict);
    ASSERT_TRUE(device.Bound());
    // Both key pairs stay the same over the cases, so each agrees the same key; without clearing,
    // the previous case's key would satisfy the check below.
    std::memset(app.sharedKey, 0, sizeof(app.sharedKey));
    EXPECT_EQ(Connect(device.Port()), c.expected);
    EXPECT_EQ(usb->IsConnected(), c.expected == RESULT_OK) << "refusal closes the socket";
    usb->Close();
    device.Finish();
    const Bytes key = PhoneSideKey(phone, pc);
    // Holds for refused pairings as well: the PC sends its confirmation first and the phone's
    // verdict answers it. The key is in place by then, whatever the verdict.
    EXPECT_EQ(Hex(device.confirmation), Hex(Sha256(key))) << "confirmation = SHA-256 of the key";
    EXPECT_EQ(Hex(app.sharedKey, 32), Hex(key));
    // The initial IV is the first 16 bytes of the shared key.
    EXPECT_EQ(Hex(app.iv, 16), Hex(key.data(), 16));
    usb->Destroy();
    usb = nullptr;
  }
}

TEST_F(UsbConnect, PeerVersion) {
  adb->SetState("device");
  // A version below 43 is refused although the rest of the hello is valid, so the version alone
  // decides.
  struct Case {
    uint32_t version, expected;
  } cases[] = {{42, RESULT_VERSION_MISMATCH}, {0, RESULT_VERSION_MISMATCH}, {43, RESULT_OK}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    TestPhone device(GoodHello(c.version));
    ASSERT_TRUE(device.Bound());
    EXPECT_EQ(Connect(device.Port()), c.expected);
    usb->Close();
    device.Finish();
    EXPECT_EQ(device.confirmation.empty(), c.expected != RESULT_OK)
        << "an old app gets no key confirmation";
    usb->Destroy();
    usb = nullptr;
  }
}

TEST_F(UsbConnect, AppNotOpenGives13AndClosesTheSocket) {
  adb->SetState("device");
  TestPhone device({});  // accepts, then drops
  ASSERT_TRUE(device.Bound());
  // Counted after the phone's listener is open, so that the listener does not look like a leak.
  const size_t before = OpenDescriptors();
  EXPECT_EQ(Connect(device.Port()), RESULT_INVALID_DATA);
  EXPECT_FALSE(usb->IsConnected());
  // Zero is this field's value for "no socket"; a number left here would point to a closed
  // descriptor.
  EXPECT_EQ(usb->connSocket, 0);
  EXPECT_EQ(OpenDescriptors(), before) << "no descriptor left behind";
  EXPECT_TRUE(device.accepted);
}

TEST_F(UsbConnect, RefusedConnectionStopsTheAdbServer) {
  adb->SetState("device");
  uint16_t freePort;
  {
    TestPhone probe({}, {}, 0);  // take a free port, then let it go
    freePort = probe.Port();
  }
  // A failed connect returns the errno value itself as the result, not one of the RESULT_ codes.
  EXPECT_EQ(Connect(freePort), uint32_t(ECONNREFUSED));
  EXPECT_FALSE(usb->IsConnected());
  // Destroy has not been called, so Connect stopped the server on its own way out.
  EXPECT_EQ(adb->Log(), (Lines{"adb start-server", kList, ForwardLine(freePort), "adb kill-server"}));
}

TEST_F(UsbConnect, DestroyStopsTheServerEvenWithoutPairing) {
  CApp core;
  ASSERT_EQ(core.SetInterface(241), RESULT_OK);
  // Takes out the pause in Reset so that the test does not wait for it.
  core.resetPauseMs = 0;
  core.Reset();  // close command (nothing connected), then Destroy
  EXPECT_EQ(core.pInterface, nullptr);
  EXPECT_EQ(adb->Log(), (Lines{"adb kill-server"}));
}

TEST_F(UsbConnect, KeyFileProblemEndsBeforeAdbIsTouched) {
  // SetUp has already installed a good key, so it has to be taken away first.
  std::filesystem::remove(home.File("tolvane_ecdh.key"));
  adb->SetState("device");
  TestPhone device(GoodHello());
  EXPECT_EQ(Connect(device.Port()), RESULT_KEYFILE_MISSING);
  EXPECT_EQ(adb->Log(), Lines{});
  // The same valid scalar as before, now readable by group and others: the file mode is the one
  // thing wrong with it.
  WriteFile(home.File("tolvane_ecdh.key"), pc.ScalarHex(), 0644);
  usb->Destroy();
  usb = nullptr;
  EXPECT_EQ(Connect(device.Port()), RESULT_KEYFILE_TOO_OPEN);
  EXPECT_EQ(adb->Log(), Lines{"adb kill-server"}) << "only the first transport's Destroy";
}

// Cancel from another thread must end Connect promptly wherever it waits.
class UsbCancel : public ::testing::Test {
 protected:
  // Starts Connect on a worker, cancels once `reached` holds, and returns Connect's result
  // (or 0xDEAD if it did not end within 5 seconds).
  uint32_t ConnectAndCancel(CUsbInterface* usb, const std::function<bool()>& reached) {
    auto worker = std::async(std::launch::async, [usb] {
      char info[260] = {};
      return usb->Connect(info);
    });
    // Waits up to 500 * 10 ms = 5 s. `reached` is asked again right after the loop, so a condition
    // must stay true once it has become true.
    for (int i = 0; i < 500 && !reached(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(reached()) << "the worker reached the wait";
    const auto start = std::chrono::steady_clock::now();
    usb->Cancel();
    if (worker.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "Connect did not end after Cancel";
      // The worker still uses the transport, so it has to end before the caller goes on to
      // Destroy.
      worker.wait();  // the adb command ends by itself after 20 s at most
      return 0xDEAD;
    }
    cancelToEnd = std::chrono::steady_clock::now() - start;
    return worker.get();
  }
  // Must be declared before `pc`: members are initialised in this order, and InstallPcKey writes
  // into this directory.
  TempHome home;
  EcKey pc = InstallPcKey(home);
  CApp app;
  std::chrono::steady_clock::duration cancelToEnd{};
};

TEST_F(UsbCancel, DuringAnAdbCommandKillsIt) {
  // An adb that hangs in "adb start-server"; "kill-server" (from Destroy) returns at once.
  const std::string pidFile = home.File("adb.pid");
  // exec keeps the process id, so the number written from $$ is that of the sleeping process
  // itself.
  ScriptAdb adb(home, "[ \"$1\" = kill-server ] && exit 0\necho $$ > " + pidFile + "\nexec sleep 20\n");
  auto* usb = new CUsbInterface(&app, 1);
  const uint32_t rc = ConnectAndCancel(usb, [&] { return !ReadFile(pidFile).empty(); });
  EXPECT_EQ(rc, RESULT_CANCELLED);
  // The hanging process may be a grandchild: the kill reaches it, but not at once.
  const std::string statFile = "/proc/" + std::to_string(std::stoi(ReadFile(pidFile))) + "/stat";
  // An empty stat file means the process is gone. ") Z" is the state field after the command name:
  // a zombie, which is dead and waits to be reaped.
  auto gone = [&] {
    const std::string stat = ReadFile(statFile);
    return stat.empty() || stat.find(") Z") != std::string::npos;
  };
  for (int i = 0; i < 200 && !gone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(gone()) << "the command was killed";
  EXPECT_FALSE(usb->IsConnected());
  usb->Destroy();
}

TEST_F(UsbCancel, DuringTheAuthorizationPrompt) {
  if (!FakeAdb::Present()) GTEST_SKIP() << "tools/fake-adb/adb is not there yet";
  FakeAdb adb(home);
  adb.SetState("unauthorized");
  auto* usb = new CUsbInterface(&app, 1);
  // Atomic because the prompt runs on the worker thread while the test's thread polls it.
  std::atomic<bool> asked{false};
  // Like the wizard's prompt: nobody answers, the wait watches the cancel flag.
  usb->authorizationPrompt = [&](const std::atomic<bool>* cancelled) {
    asked = true;
    // Gives up after 10 s, longer than the 5 s ConnectAndCancel allows, so a cancel flag that is
    // never raised fails the test but does not hang it.
    for (int i = 0; i < 1000 && !cancelled->load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return cancelled->load() ? CUsbInterface::kResponseCancel : CUsbInterface::kResponseOk;
  };
  EXPECT_EQ(ConnectAndCancel(usb, [&] { return asked.load(); }), RESULT_CANCELLED);
  EXPECT_LT(cancelToEnd, std::chrono::seconds(2));
  const Lines log = adb.Log();
  // Port 1 was given to the transport and would appear in the forward line; nothing needs to
  // listen there because Connect must end earlier.
  EXPECT_EQ(std::count(log.begin(), log.end(), ForwardLine(1)), 0) << "no forward after a cancel";
  usb->Destroy();
}

TEST_F(UsbCancel, WhileWaitingForTheHello) {
  if (!FakeAdb::Present()) GTEST_SKIP() << "tools/fake-adb/adb is not there yet";
  FakeAdb adb(home);
  adb.SetState("device");
  TestPhone device({}, {}, 0, /*silent=*/true);
  auto* usb = new CUsbInterface(&app, device.Port());
  // Past the last listing before the key agreement: only the receive is left to wait in.
  std::optional<std::chrono::steady_clock::time_point> listed;
  // True once the phone has accepted, two listings are logged and 300 ms have passed. The log
  // shows that the second listing was started, not that Connect has moved on to the receive, hence
  // the delay. `listed` keeps the first sighting, so later polls do not restart it.
  const auto inReceive = [&] {
    const Lines log = adb.Log();
    if (!device.accepted || std::count(log.begin(), log.end(), kList) < 2) return false;
    if (!listed) listed = std::chrono::steady_clock::now();
    return std::chrono::steady_clock::now() - *listed > std::chrono::milliseconds(300);
  };
  // A receive broken off by Cancel gives the same code as a phone that drops the connection
  // without a hello, not RESULT_CANCELLED.
  EXPECT_EQ(ConnectAndCancel(usb, inReceive), RESULT_INVALID_DATA);
  EXPECT_FALSE(usb->IsConnected());
  device.Finish();
  EXPECT_TRUE(device.sawPcClose);
  usb->Destroy();
}
