// SPDX-License-Identifier: LGPL-2.1-or-later
// Hosts that flood the WiFi pairing port with connections, silent ones and ones that send
// random 16-byte frames, while the simulated phone connects and announces itself a little
// later, as a phone on a busy network does. The real service host runs in a network of the
// test's own (a veth link with the PC's address and the flooders' addresses, nothing
// outside), and the phone must pair whatever the flood.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <random>
#include <thread>

#include "PairedService.h"
#include "WifiPhone.h"

namespace reliability {
using namespace testsupport;
namespace {

const char* const kPcAddress = "10.231.0.1";
const char* const kFlooders[] = {"10.231.0.11", "10.231.0.12", "10.231.0.13", "10.231.0.14"};

// Connections from `sources` in turn, `perSecond` in all, to the pairing port, each held
// for a second and then closed: silent at first, and every second one sends a random frame
// {16, 16 bytes} half-way.
class Flood {
 public:
  Flood(std::vector<std::string> sources, const uint8_t pc[4], uint16_t port, int perSecond)
      : sources_(std::move(sources)), port_(port), perSecond_(perSecond) {
    std::memcpy(pc_, pc, 4);
    thread_ = std::thread([this] { Run(); });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
  }
  size_t Connected() const { return connected_; }

 private:
  struct Held {
    std::chrono::steady_clock::time_point since;
    tolvane::UniqueFd fd;
    bool sends;  // a random frame at half its time
  };

  void Run() {
    std::mt19937 random(std::random_device{}());
    std::deque<Held> held;
    const auto start = std::chrono::steady_clock::now();
    const auto interval = std::chrono::microseconds(1000000 / perSecond_);
    for (size_t k = 0; !stop_; ++k) {
      std::this_thread::sleep_until(start + k * interval);
      const auto now = std::chrono::steady_clock::now();
      while (!held.empty() && now - held.front().since > std::chrono::seconds(1)) held.pop_front();
      for (Held& h : held) {
        if (!h.sends || now - h.since < std::chrono::milliseconds(500)) continue;
        uint8_t frame[20] = {16, 0, 0, 0};
        for (size_t i = 4; i < sizeof(frame); ++i) frame[i] = uint8_t(random());
        ::send(h.fd.Get(), frame, sizeof(frame), MSG_NOSIGNAL);
        h.sends = false;
      }
      tolvane::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, sources_[k % sources_.size()].c_str(), &from.sin_addr);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port_);
      std::memcpy(&to.sin_addr, pc_, 4);
      if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) continue;
      ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof(to));
      pollfd p{fd.Get(), POLLOUT, 0};
      int error = 1;
      socklen_t len = sizeof(error);
      if (::poll(&p, 1, 5) == 1 && ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) {
        ++connected_;
      }
      held.push_back(Held{now, std::move(fd), k % 2 == 0});
    }
  }

  std::vector<std::string> sources_;
  uint8_t pc_[4] = {};
  uint16_t port_;
  int perSecond_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> connected_{0};
  std::thread thread_;
};

class PairingFloods : public testsupport::PairedService {
 protected:
  void SetUp() override {
    if (::getuid() != 0) GTEST_SKIP() << "needs root for a network of its own";
    // Before anything starts: the host and the phone live in this network too.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
    std::string commands = "ip link set lo up && ip link add tlvf0 type veth peer name tlvf1 && "
                           "ip addr add " + std::string(kPcAddress) + "/24 dev tlvf0";
    for (const char* a : kFlooders) commands += std::string(" && ip addr add ") + a + "/24 dev tlvf0";
    commands += " && ip link set tlvf0 up && ip link set tlvf1 up";
    ASSERT_EQ(std::system(commands.c_str()), 0) << commands;
    PairedService::SetUp();
  }

  // Pairs with the phone announcing `delayMs` after its connect while `perSecond`
  // connections a second come from the first `addresses` flooders.
  void PairUnderFlood(int perSecond, size_t addresses, int delayMs) {
    std::unique_ptr<Flood> flood;
    size_t beforePhone = 0;
    HostOptions o;
    o.phoneArgs = {"--announce-delay-ms", std::to_string(delayMs)};
    o.readyWaitMs = 30000;
    o.beforePhone = [&](const std::string& text) {
      const wifitest::PairingCode code = wifitest::DecodePairingCode(text);
      ASSERT_TRUE(code.valid);
      char shown[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, code.address, shown, sizeof(shown));
      ASSERT_STREQ(shown, kPcAddress) << "the host pairs on the test's network";
      ASSERT_TRUE(wifitest::WaitFor([&] { return wifitest::IsListening(code.port); }, 20));
      flood = std::make_unique<Flood>(std::vector<std::string>(kFlooders, kFlooders + addresses), code.address,
                                      code.port, perSecond);
      // The flood in full swing before the phone comes.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      beforePhone = flood->Connected();
    };
    EXPECT_EQ(StartPaired(o), "0 0") << "the phone paired";
    ASSERT_NE(flood, nullptr);
    EXPECT_GT(beforePhone, size_t(perSecond / 2)) << "the flood reached the port";
    EXPECT_NE(RunClient({"steps", "slots"}).find("present=1"), std::string::npos)
        << "the service serves the card the phone read";
  }
};

TEST_F(PairingFloods, TwoHundredASecondFromOneAddress) { PairUnderFlood(200, 1, 50); }

TEST_F(PairingFloods, FiveHundredASecondFromOneAddress) { PairUnderFlood(500, 1, 20); }

TEST_F(PairingFloods, FiveHundredASecondFromSeveralAddresses) { PairUnderFlood(500, 4, 20); }

}  // namespace
}  // namespace reliability
