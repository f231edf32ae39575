// SPDX-License-Identifier: LGPL-2.1-or-later
// The stand-in adb: listings for each state (short and long, with devices beside the
// phone), the switch to "device" after N listings, the device a forward goes to, the relay
// it starts, and the log of every command line.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "SimTestSupport.h"

using namespace simtest;

namespace {

struct Step {
  std::string args;
  std::string output;
  int status;
};

const std::string kHeader = "List of devices attached\n";
const std::string kPhone = "RF8N31ABCDE";
std::string Listing(const std::string& state) { return kHeader + kPhone + "\t" + state + "\n\n"; }
std::string Long(const std::string& lines) { return kHeader + lines + "\n"; }
const std::string kPhoneLong =
    "RF8N31ABCDE            device usb:1-1 product:a51nsxx model:SM_A515F device:a51 transport_id:1\n";
const std::string kEmulatorLong =
    "emulator-5554          device product:sdk_gphone64_x86_64 model:sdk_gphone64_x86_64 "
    "device:emu64x transport_id:2\n";

std::string Adb() { return SourceDir() + "/tools/fake-adb/adb"; }

int RunAdb(const TempFolder& dir, const std::string& args, std::string& out) {
  return RunShell("FAKE_ADB_DIR='" + dir.Path() + "' '" + Adb() + "' " + args + " 2>/dev/null", out);
}

}  // namespace

TEST(FakeAdbTest, StatesListingsAndLog) {
  const struct {
    const char* what;
    const char* state;  // nullptr: no state file
    std::vector<Step> steps;
  } cases[] = {
      {"no state file is a ready phone on USB", nullptr,
       {{"devices", Listing("device"), 0}, {"devices -l", Long(kPhoneLong), 0}}},
      {"device, the whole pairing sequence",
       "device\n",
       {{"start-server", "", 0},
        {"devices -l", Long(kPhoneLong), 0},
        {"-s RF8N31ABCDE forward tcp:9500 tcp:9500", "", 0},
        {"kill-server", "", 0}}},
      {"unauthorized stays so", "unauthorized\n",
       {{"devices", Listing("unauthorized"), 0},
        {"devices -l", Long("RF8N31ABCDE            unauthorized usb:1-1 transport_id:1\n"), 0}}},
      {"offline", "offline\n", {{"devices", Listing("offline"), 0}, {"forward tcp:1 tcp:1", "", 1}}},
      {"no phone", "none\n", {{"devices", kHeader + "\n", 0}, {"forward tcp:1 tcp:1", "", 1}}},
      {"allowed after two listings",
       "unauthorized\nauthorize-after=2\n",
       {{"devices", Listing("unauthorized"), 0},
        {"devices", Listing("unauthorized"), 0},
        {"devices", Listing("device"), 0},
        {"forward tcp:9501 tcp:9501", "", 0}}},
      {"gone after one listing", "device\ngone-after=1\n",
       {{"devices -l", Long(kPhoneLong), 0}, {"devices -l", Long(""), 0}}},
      {"an emulator and a network device beside the phone: no usb field, and -s chooses",
       "device\nattach emulator-5554 device\nattach 127.0.0.1:6000 device # host:connect\n",
       {{"devices -l",
         Long(kPhoneLong + kEmulatorLong +
              "127.0.0.1:6000         device product:a51nsxx model:SM_A515F device:a51 transport_id:3\n"),
         0},
        {"forward tcp:9500 tcp:9500", "", 1},
        {"-s RF8N31ABCDE forward tcp:9500 tcp:9500", "", 0},
        {"-s emulator-5554 forward tcp:9500 tcp:9500", "", 0},
        {"-s RF8N31ABCDX forward tcp:9500 tcp:9500", "", 1}}},
      {"only an emulator: the one ready device takes a forward without -s",
       "none\nattach emulator-5554 device\n",
       {{"devices", kHeader + "emulator-5554\tdevice\n\n", 0}, {"forward tcp:9500 tcp:9500", "", 0}}},
      {"a second phone on USB, not ready: -s to it is refused", "device\nattach ZY22 unauthorized usb\n",
       {{"devices -l", Long(kPhoneLong + "ZY22                   unauthorized usb:1-2 transport_id:2\n"), 0},
        {"forward tcp:9500 tcp:9500", "", 0},
        {"-s ZY22 forward tcp:9500 tcp:9500", "", 1}}},
      {"malformed command lines are refused",
       "device\n",
       {{"forward tcp:x tcp:1", "", 1}, {"shell ls", "", 1}, {"devices -x", "", 1},
        {"connect 192.0.2.9:5555", "", 1}, {"-s", "", 1}}},
      {"unknown state", "charging\n", {{"devices", "", 1}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    TempFolder dir;
    if (k.state) WriteFile(dir.File("state"), k.state);
    std::string expectedLog;
    for (const Step& s : k.steps) {
      std::string out;
      EXPECT_EQ(RunAdb(dir, s.args, out), s.status) << s.args;
      EXPECT_EQ(out, s.output) << s.args;
      expectedLog += "adb " + s.args + "\n";
    }
    EXPECT_EQ(ReadFile(dir.File("log")), expectedLog);
  }
}

TEST(FakeAdbTest, ConnectAddsANetworkDeviceWhoseForwardRelaysToIt) {
  TempFolder dir;
  WriteFile(dir.File("state"), "none\n");
  // The "device": a listener of the test on loopback.
  const int device = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ASSERT_EQ(::bind(device, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(device, 4), 0);
  ::getsockname(device, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string devicePort = std::to_string(ntohs(a.sin_port));
  std::string out;
  ASSERT_EQ(RunAdb(dir, "connect 127.0.0.1:" + devicePort, out), 0);
  EXPECT_EQ(out, "connected to 127.0.0.1:" + devicePort + "\n");
  ASSERT_EQ(RunAdb(dir, "devices -l", out), 0);
  EXPECT_NE(out.find("127.0.0.1:" + devicePort), std::string::npos) << out;
  EXPECT_EQ(out.find("usb:"), std::string::npos) << "a network device is not on USB: " << out;

  // The forward's local port: one the system just handed out.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in p{};
  p.sin_family = AF_INET;
  p.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&p), sizeof(p));
  len = sizeof(p);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&p), &len);
  const uint16_t local = ntohs(p.sin_port);
  ::close(probe);
  ASSERT_EQ(RunAdb(dir, "-s 127.0.0.1:" + devicePort + " forward tcp:" + std::to_string(local) +
                            " tcp:" + std::to_string(local),
                   out),
            0);
  const int pc = ::socket(AF_INET, SOCK_STREAM, 0);
  p.sin_port = htons(local);
  ASSERT_EQ(::connect(pc, reinterpret_cast<sockaddr*>(&p), sizeof(p)), 0);
  ASSERT_EQ(::send(pc, "ping", 4, 0), 4);
  pollfd w{device, POLLIN, 0};
  ASSERT_EQ(::poll(&w, 1, 5000), 1) << "the relay reached the device";
  const int reached = ::accept(device, nullptr, nullptr);
  char got[4] = {};
  pollfd r{reached, POLLIN, 0};
  ASSERT_EQ(::poll(&r, 1, 5000), 1);
  EXPECT_EQ(::recv(reached, got, sizeof(got), MSG_WAITALL), 4);
  EXPECT_EQ(std::string(got, 4), "ping");
  ::close(reached);
  ::close(pc);

  ASSERT_EQ(RunAdb(dir, "kill-server", out), 0);
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    const int late = ::socket(AF_INET, SOCK_STREAM, 0);
    refused = ::connect(late, reinterpret_cast<sockaddr*>(&p), sizeof(p)) != 0;
    ::close(late);
    if (!refused) ::usleep(20000);
  }
  EXPECT_TRUE(refused) << "kill-server ends the forward";
  ::close(device);
}

TEST(FakeAdbTest, DefaultFolderIsUnderHome) {
  TempFolder home;
  std::string out;
  ASSERT_EQ(RunShell("env -u FAKE_ADB_DIR HOME='" + home.Path() + "' '" + SourceDir() +
                         "/tools/fake-adb/adb' start-server",
                     out),
            0);
  EXPECT_EQ(ReadFile(home.File(".fake-adb/log")), "adb start-server\n");
}
