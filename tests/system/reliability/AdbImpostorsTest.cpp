// SPDX-License-Identifier: LGPL-2.1-or-later
// Devices that another local user can make the shared adb server list, and an adb server
// that another user starts: the USB pairing must send none of them a byte. The impostors
// run as a throw-away user; the stand-in adb (tools/fake-adb) lists them as the real adb
// does (emulators and network devices without "usb:") and relays a forward to them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "CApp.h"
#include "CUsbInterface.h"
#include "FinalPageText.h"
#include "ForeignListener.h"
#include "ResultCodes.h"
#include "TestUser.h"
#include "UniqueFd.h"
#include "UsbTestSupport.h"

using namespace tolvane;
using namespace usbtest;

namespace {

// A listener of another user on 127.0.0.1 (`port` 0: one the system picks) that counts the
// connections it is given; it says nothing, as an impostor that waits for the PC's bytes.
class Impostor {
 public:
  Impostor(uid_t uid, gid_t gid, uint16_t wanted = 0) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Nothing of the test's own (a live link among them) stays open in the impostor.
      for (int fd = 3; fd < 1024; ++fd)
        if (fd != report[1]) ::close(fd);
      uint16_t port = 0;
      int fd = -1;
      if (::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0) fd = Listen(wanted, port);
      if (::write(report[1], &port, sizeof(port)) != ssize_t(sizeof(port)) || fd < 0) ::_exit(1);
      for (;;) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c >= 0 && ::write(report[1], "C", 1) != 1) ::_exit(1);
      }
    }
    ::close(report[1]);
    report_ = report[0];
    if (pid_ <= 0 || ::read(report_, &port_, sizeof(port_)) != ssize_t(sizeof(port_))) port_ = 0;
  }
  ~Impostor() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (report_ >= 0) ::close(report_);
  }
  Impostor(const Impostor&) = delete;
  Impostor& operator=(const Impostor&) = delete;

  uint16_t Port() const { return port_; }
  // How many connections reached it so far.
  int Connections() {
    char c;
    pollfd p{report_, POLLIN, 0};
    while (::poll(&p, 1, 0) == 1 && ::read(report_, &c, 1) == 1) ++connections_;
    return connections_;
  }

 private:
  static int Listen(uint16_t wanted, uint16_t& port) {
    if (wanted == 0) return ListenOnLoopback(false, port);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(wanted);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 8) != 0) return -1;
    port = wanted;
    return fd;
  }
  pid_t pid_ = -1;
  int report_ = -1;
  uint16_t port_ = 0;
  int connections_ = 0;
};

// A free loopback port, for the forward's local side.
uint16_t FreePort() {
  uint16_t port = 0;
  UniqueFd probe(ListenOnLoopback(false, port));
  return port;
}

class AdbImpostors : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ASSERT_TRUE(user.Made());
    adb = std::make_unique<FakeAdb>(home);
    pc = InstallPcKey(home);
  }
  void TearDown() override {
    if (usb) usb->Destroy();
  }
  uint32_t Connect(uint16_t port) {
    usb = new CUsbInterface(&app, port);
    usb->authorizationPrompt = [](const std::atomic<bool>*) { return CUsbInterface::kResponseCancel; };
    char info[260] = {};
    return usb->Connect(info);
  }
  void SetState(const std::string& state) { adb->SetState(state); }
  // The other user adds a network device to our (shared) server.
  void HostConnectAsTheOtherUser(uint16_t port) {
    const std::string dir = home.File(".fake-adb");
    ::chmod(home.Path().c_str(), 0755);
    ::chmod(dir.c_str(), 0777);
    for (const char* f : {"/state", "/log"}) {
      WriteFile(dir + f, ReadFile(dir + f), 0666);
    }
    // The user runs a copy of the stand-in adb: the checkout may be closed to it.
    const std::string otherAdb = copies.Add(FakeAdb::DefaultDir() + "/adb");
    ASSERT_FALSE(otherAdb.empty() || copies.Add(FakeAdb::DefaultDir() + "/relay.py").empty());
    std::string command = "env FAKE_ADB_DIR=" + dir;
    for (const std::string& a : user.As({otherAdb, "connect", "127.0.0.1:" + std::to_string(port)}))
      command += " '" + a + "'";
    ASSERT_EQ(std::system((command + " >/dev/null").c_str()), 0) << command;
  }
  Bytes Hello() { return Frame(HelloPayload(43, "samsung SM-A515F", phoneKey.x, phoneKey.y)); }

  TestUser user;
  ReadableCopies copies;
  TempHome home;
  std::unique_ptr<FakeAdb> adb;
  EcKey pc;
  EcKey phoneKey = EcKey::Generate();
  CApp app;
  CUsbInterface* usb = nullptr;
};

}  // namespace

TEST_F(AdbImpostors, EmulatorAndNetworkDevicesGetNoByte) {
  const struct {
    const char* what;
    bool phoneAttached;
    bool hostConnect;  // else an emulator (a listener on the emulator ports)
  } cases[] = {
      {"an emulator alone", false, false},
      {"an emulator beside the phone on USB", true, false},
      {"a host:connect device alone", false, true},
      {"a host:connect device beside the phone on USB", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(home.File(".fake-adb/log"));
    Impostor impostor(user.Uid(), user.Gid());
    ASSERT_NE(impostor.Port(), 0);
    TestPhone phone(Hello());
    ASSERT_TRUE(phone.Bound());
    std::string state = c.phoneAttached ? "device\nforward-to=" + std::to_string(phone.Port()) : "none";
    if (!c.hostConnect) state += "\nattach emulator-5554 device forward-to=" + std::to_string(impostor.Port());
    SetState(state);
    if (c.hostConnect) HostConnectAsTheOtherUser(impostor.Port());

    const uint32_t rc = Connect(FreePort());
    // A connection through the relay would reach the impostor within moments.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(impostor.Connections(), 0) << "the impostor was reached";
    if (c.phoneAttached) {
      EXPECT_EQ(rc, RESULT_OK);
      usb->Close();
      phone.Finish();
      EXPECT_EQ(phone.confirmation.size(), 32u) << "paired with the phone on the cable";
    } else {
      EXPECT_EQ(rc, RESULT_ADB_NO_USB_PHONE);
      EXPECT_NE(FinalMessageText(rc).find("cable USB"), std::string::npos) << FinalMessageText(rc);
      const std::vector<std::string> log = adb->Log();
      EXPECT_EQ(std::count_if(log.begin(), log.end(),
                              [](const std::string& l) { return l.find("forward") != std::string::npos; }),
                0);
    }
    usb->Destroy();  // stops the relays
    usb = nullptr;
  }
}

TEST_F(AdbImpostors, AfterAnotherUsersKillServerNoForeignServerIsUsed) {
  // A network of our own: port 5037 here is nobody else's on the machine.
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
  ASSERT_EQ(std::system("ip link set lo up"), 0);
  uint16_t serverPort = 0;
  UniqueFd ourServer(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5037);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(ourServer.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(::listen(ourServer.Get(), 4), 0);
    serverPort = 5037;
  }
  SetState("device");
  TestPhone phone(Hello());
  ASSERT_TRUE(phone.Bound());
  ASSERT_EQ(Connect(phone.Port()), RESULT_OK) << "a live link through our own server";
  CUsbInterface* live = usb;
  usb = nullptr;

  // The other user's "adb kill-server" ends our server; theirs takes the port.
  ourServer.Reset();
  Impostor theirServer(user.Uid(), user.Gid(), serverPort);
  ASSERT_EQ(theirServer.Port(), serverPort);
  const size_t commandsBefore = adb->Log().size();

  const uint32_t rc = Connect(FreePort());
  EXPECT_EQ(rc, RESULT_ADB_SERVER_FOREIGN);
  EXPECT_NE(FinalMessageText(rc).find("otro usuario"), std::string::npos);
  usb->Destroy();
  usb = nullptr;
  live->Close();
  phone.Finish();
  live->Destroy();
  EXPECT_EQ(adb->Log().size(), commandsBefore) << "not one adb command, not even kill-server: "
                                                << adb->Log().back();
  EXPECT_EQ(theirServer.Connections(), 0);
}
