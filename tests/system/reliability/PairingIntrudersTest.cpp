// SPDX-License-Identifier: LGPL-2.1-or-later
// The real service host while it waits for the phone over WiFi: any host on the network can
// reach its pairing port. What a stranger sends there must neither cost the wizard memory
// nor end (or take over) the pairing; the simulated phone with the code then pairs.
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "PairedService.h"
#include "WifiPhone.h"

namespace reliability {
using namespace testsupport;
namespace {

// A line of /proc/PID/status in kB ("VmRSS", "VmHWM"); -1 when not there.
long StatusKb(pid_t pid, const std::string& field) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

class PairingIntruders : public testsupport::PairedService {
 protected:
  void SetUp() override {
    PairedService::SetUp();
    if (wifitest::FirstNonLoopbackIPv4().empty()) GTEST_SKIP() << "no LAN address to pair on";
  }
};

TEST_F(PairingIntruders, HugeAnnouncementIsRefusedAtItsLengthWord) {
  constexpr size_t kOffered = 256u << 20;  // what the stranger tries to make the wizard take
  size_t sent = 0;
  long rssBefore = -1, peakAfter = -1;
  HostOptions o;
  o.beforePhone = [&](const std::string& text) {
    const wifitest::PairingCode code = wifitest::DecodePairingCode(text);
    ASSERT_TRUE(code.valid);
    const pid_t host = ServicePid();
    ASSERT_GT(host, 0);
    tolvane::UniqueFd stranger;
    ASSERT_TRUE(wifitest::WaitFor([&] { return (stranger = wifitest::ConnectTo(code.address, code.port)).Valid(); }));
    rssBefore = StatusKb(host, "VmRSS");
    const uint8_t length[4] = {0xF0, 0xFF, 0xFF, 0xFF};
    ASSERT_TRUE(tolvane::SendOnce(stranger.Get(), length, sizeof(length)));
    timeval bound{20, 0};
    ::setsockopt(stranger.Get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound));
    std::vector<uint8_t> chunk(1 << 20, 0x41);
    while (sent < kOffered) {
      const ssize_t n = ::send(stranger.Get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += size_t(n);
    }
    peakAfter = StatusKb(host, "VmHWM");
  };
  ASSERT_EQ(StartPaired(o), "0 0") << "the phone still pairs";
  // Refused at the word: the connection ends while the stranger is still sending, long
  // before its 256 MiB; what went is what the sockets' buffers hold.
  EXPECT_LT(sent, size_t(32u << 20)) << sent << " bytes were taken";
  ASSERT_GT(rssBefore, 0);
  EXPECT_LT(peakAfter - rssBefore, 32 * 1024) << "kB: the wizard's memory stays flat";
}

TEST_F(PairingIntruders, SilentForgedAndGarbageConnectionsLeavePairingOpen) {
  std::vector<std::unique_ptr<wifitest::Intruder>> silent;
  HostOptions o;
  o.beforePhone = [&](const std::string& text) {
    const wifitest::PairingCode code = wifitest::DecodePairingCode(text);
    ASSERT_TRUE(code.valid);
    // A port scan's plain connect, kept open all through the pairing.
    silent.push_back(std::make_unique<wifitest::Intruder>(code, std::vector<uint8_t>{}));
    ASSERT_TRUE(silent.back()->Connected());
    // The cancel message nobody asked for, and bytes without the key.
    wifitest::Intruder forged(code, {4, 0, 0, 0, 0x36, 0x00, 0x09, 0x80});
    EXPECT_TRUE(forged.TurnedAway());
    wifitest::Intruder garbage(code, wifitest::GarbageFrame(code.key));
    EXPECT_TRUE(garbage.TurnedAway());
    EXPECT_FALSE(::access((dir + "/ready").c_str(), F_OK) == 0) << "pairing did not end";
  };
  ASSERT_EQ(StartPaired(o), "0 0");
  EXPECT_NE(RunClient({"steps", "slots"}).find("present=1"), std::string::npos)
      << "the service serves the card the phone read";
  EXPECT_TRUE(silent.front()->TurnedAway(5)) << "the silent one is closed once pairing is over";
}

}  // namespace
}  // namespace reliability
