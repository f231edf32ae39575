// SPDX-License-Identifier: LGPL-2.1-or-later
// Faults of the phone, of the clients and of the service. In every case the module's call
// comes back with an error instead of waiting (every client run is bounded, far below the
// module's 78 s of connection attempts), the service answers the next request, and the host
// ends cleanly when asked, as the wizard does when the user leaves.
#include <sys/resource.h>

#include <algorithm>
#include <string>

#include "LocalLinkClient.h"
#include "PairedService.h"

namespace reliability {
using namespace testsupport;
namespace {

constexpr int kPromptMs = 20000;  // a client that needs longer has hung

long ThreadsOf(pid_t pid) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::atol(line.c_str() + 8);
  }
  return -1;
}

long DescriptorsOf(pid_t pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  long n = 0;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

class FaultTest : public testsupport::PairedService {
 protected:
  HostOptions Options(std::vector<std::string> phoneArgs, std::vector<std::string> profile = {}) {
    HostOptions o;
    o.phoneArgs = std::move(phoneArgs);
    o.profile = std::move(profile);
    return o;
  }
  // The next requests after a fault: a presence probe (which clears the failure the service
  // keeps for the next certificate reply; spoken by hand so that its end, when the result is
  // stored, is awaited), then the certificate list from the service's memory.
  void ExpectServiceAnswers() {
    EXPECT_NE(RunClient({"raw", "0"}, kPromptMs).find("worker connected\nreply=\n"), std::string::npos);
    const std::string out = RunClient({"steps", "slots", "find"}, kPromptMs);
    EXPECT_NE(out.find("slots rv=0x0 present=1"), std::string::npos) << out;
    EXPECT_NE(out.find("find rv=0x0 certificates=2"), std::string::npos) << out;
  }
};

// The messages the phone receives from the PC: 1 the certificate request during pairing,
// then the login command, its PIN, the signature command, its PIN and the user's answer.
struct DropCase {
  int after;
  const char* steps;     // what the client does
  const char* expected;  // the line of the step that meets the dropped link
};

TEST_F(FaultTest, PhoneDropsTheLinkAtEveryMessageOfALoginAndASignature) {
  const DropCase cases[] = {
      {2, "login=1234", "login rv=0x6"},  // after the login command, before "card ready"
      {3, "login=1234", "login rv=0x6"},  // after the PIN, before the verdict
      {4, "login=1234 sign", "sign rv=0x6"},  // after the signature command
      {5, "login=1234 sign", "sign rv=0x6"},  // after the signature's PIN
      {6, "login=1234 sign", "sign rv="},  // after the user's approval, before the signature
  };
  for (const DropCase& c : cases) {
    SCOPED_TRACE("drop after message " + std::to_string(c.after));
    TearDown();
    SetUp();
    ASSERT_EQ(StartPaired(Options({"--drop-after", std::to_string(c.after)})), "0 0");
    std::vector<std::string> args = {"steps"};
    std::istringstream steps(c.steps);
    for (std::string s; steps >> s;) args.push_back(s);
    const std::string out = RunClient(args, kPromptMs);
    ASSERT_FALSE(out.empty()) << "the client did not come back";
    EXPECT_NE(out.find(c.expected), std::string::npos) << out;
    EXPECT_EQ(out.find("sign rv=0x0"), std::string::npos) << out;  // never a signature
    ExpectServiceAnswers();
    // The link is gone: a login now fails at once instead of waiting for the phone.
    EXPECT_NE(RunClient({"steps", "login=1234"}, kPromptMs).find("login rv=0x6"), std::string::npos);
    EXPECT_EQ(StopHost(), 0);
  }
}

// A phone whose frames are broken from the start (its announcement already): pairing fails,
// so no service runs; the module finds no token at once and the host still ends cleanly.
// A phone whose announcement is broken cannot be told from a stranger on the network: it is
// turned away and pairing goes on waiting for the real phone. Nothing is served meanwhile,
// and leaving still ends the host at once.
TEST_F(FaultTest, BrokenAnnouncementsAreTurnedAwayAndLeaveNoService) {
  for (const char* fault : {"--bad-frame-length", "--garbage"}) {
    SCOPED_TRACE(fault);
    TearDown();
    SetUp();
    HostOptions o = Options({fault});
    o.readyWaitMs = 0;
    ASSERT_EQ(StartPaired(o), "not ready");
    ASSERT_TRUE(WaitFor([&] { return ReadFile(dir + "/transcript").find("announcing") != std::string::npos; },
                        kPromptMs));
    const std::string out = RunClient({"steps", "slots", "find"}, kPromptMs);
    EXPECT_NE(out.find("slots rv=0x0 present=0"), std::string::npos) << out;
    EXPECT_EQ(out.find("find rv=0x0"), std::string::npos) << out;
    EXPECT_NE(::access((dir + "/ready").c_str(), F_OK), 0)
        << "pairing ended: " << ReadFile(dir + "/ready");
    EXPECT_EQ(StopHost(), 0);
  }
}

// A stalled phone with a live link is waited for by design (the phone may be busy with the
// card); leaving still ends the host at once, and the waiting client gets an error.
TEST_F(FaultTest, StalledPhoneDoesNotKeepTheHostFromEnding) {
  ASSERT_EQ(StartPaired(Options({"--delay-ms", "2000"})), "0 0");
  const size_t waiting = StartClient({"steps", "login=1234"});
  ASSERT_TRUE(WaitFor([&] { return ReadFile(dir + "/transcript").find("\"hex\":\"f7000000\"") != std::string::npos; },
                      kPromptMs));
  EXPECT_EQ(StopHost(10000), 0);
  EXPECT_GE(clients[waiting].Wait(kPromptMs), 0) << "the client still waits";
  EXPECT_EQ(OutputOf(waiting).find("login rv=0x0"), std::string::npos) << OutputOf(waiting);
}

TEST_F(FaultTest, ClientKilledWhileTheServiceWaitsForItsPin) {
  ASSERT_EQ(StartPaired(), "0 0");
  const size_t held = StartClient({"hold-login"});
  ASSERT_TRUE(WaitFor([&] { return OutputOf(held).find("asked word=0xf3") != std::string::npos; }, kPromptMs))
      << OutputOf(held);
  clients[held].Kill();
  // The phone is told that the exchange ended (13), and the next client is served whole.
  EXPECT_TRUE(WaitFor([&] { return ReadFile(dir + "/transcript").find("\"hex\":\"0d000000\"") != std::string::npos; },
                      kPromptMs));
  const std::string out = RunClient({"steps", "login=1234", "sign"}, kPromptMs);
  EXPECT_NE(out.find("sign rv=0x0 verified"), std::string::npos) << out;
  EXPECT_EQ(StopHost(), 0);
}

TEST_F(FaultTest, ClientKilledWhileTheUserIsAskedToConfirm) {
  HostOptions o;
  o.answerDelayMs = 1500;  // the confirmation stays on screen meanwhile
  ASSERT_EQ(StartPaired(o), "0 0");
  const size_t signer = StartClient({"steps", "login=1234", "sign"});
  ASSERT_TRUE(WaitFor([&] { return ReadFile(dir + "/dialogs").find("shown | Confirme") != std::string::npos; },
                      kPromptMs));
  clients[signer].Kill();
  // Once the dialog is answered the service finds the client gone and serves the next one.
  const std::string out = RunClient({"steps", "login=1234", "sign"}, kPromptMs);
  EXPECT_NE(out.find("sign rv=0x0 verified"), std::string::npos) << out;
  EXPECT_EQ(StopHost(), 0);
}

TEST_F(FaultTest, ServiceKilledWhileTheModuleWaits) {
  HostOptions o;
  o.answerDelayMs = 60000;  // the module waits for the final reply all that time
  ASSERT_EQ(StartPaired(o), "0 0");
  const size_t signer = StartClient({"steps", "login=1234", "sign", "slots"});
  ASSERT_TRUE(WaitFor([&] { return ReadFile(dir + "/dialogs").find("shown | Confirme") != std::string::npos; },
                      kPromptMs));
  const pid_t service = ServicePid();
  ASSERT_GT(service, 0);
  ::kill(service, SIGKILL);
  ASSERT_EQ(clients[signer].Wait(kPromptMs), 0) << "the module still waits";
  const std::string out = OutputOf(signer);
  EXPECT_NE(out.find("sign rv=0x6"), std::string::npos) << out;
  // With the service gone the token is absent, found out at once (its socket file is left).
  EXPECT_NE(out.find("slots rv=0x0 present=0"), std::string::npos) << out;
}

// Modules killed between their two connects, more of them than the service has descriptors
// for (its limit lowered to 128): no thread waits for them, each client path goes after the
// bound, the listener goes on once descriptors come free, and the service is back where it was.
TEST_F(FaultTest, VanishedModulesBeyondTheDescriptorLimit) {
  ASSERT_EQ(StartPaired(), "0 0");
  const pid_t service = ServicePid();
  ASSERT_GT(service, 0);
  rlimit limit{};
  ASSERT_EQ(::prlimit(service, RLIMIT_NOFILE, nullptr, &limit), 0);
  // A little above what the service holds already (its loops keep listeners open for the
  // client paths they lend).
  limit.rlim_cur = rlim_t(DescriptorsOf(service) + 64);
  ASSERT_EQ(::prlimit(service, RLIMIT_NOFILE, &limit, nullptr), 0);
  ASSERT_NE(RunClient({"steps", "slots"}, kPromptMs).find("slots rv=0x0 present=1"), std::string::npos);
  const long threadsStart = ThreadsOf(service);
  const long descriptorsStart = DescriptorsOf(service);

  std::vector<std::string> paths;
  bool outOfDescriptors = false;
  for (int i = 0; i < 200 && !outOfDescriptors; ++i) {
    LocalLinkClient module;
    ASSERT_TRUE(module.SendRendezvous()) << "client " << i;
    // Out of descriptors, the service either cannot accept the rendezvous or cannot open
    // the client path it names.
    outOfDescriptors = !module.WaitRendezvousClosed(1000) || ::access(module.Path().c_str(), F_OK) != 0;
    if (!outOfDescriptors) paths.push_back(module.Path());
  }
  EXPECT_TRUE(outOfDescriptors) << "the service ran out of descriptors after " << paths.size();
  EXPECT_LE(ThreadsOf(service), threadsStart) << "no thread waits for a vanished module";
  EXPECT_TRUE(WaitFor([&] {
    return std::none_of(paths.begin(), paths.end(),
                        [](const std::string& p) { return ::access(p.c_str(), F_OK) == 0; });
  }, 20000)) << "every client path is removed after the bound";
  const std::string out = RunClient({"steps", "slots", "find", "login=1234", "sign"}, kPromptMs);
  EXPECT_NE(out.find("slots rv=0x0 present=1"), std::string::npos) << out;
  EXPECT_NE(out.find("find rv=0x0 certificates=2"), std::string::npos) << out;
  EXPECT_NE(out.find("sign rv=0x0 verified"), std::string::npos) << out;
  EXPECT_EQ(::kill(service, 0), 0) << "the service went";
  long threads = 0, descriptors = 0;
  EXPECT_TRUE(WaitFor([&] {
    threads = ThreadsOf(service);
    descriptors = DescriptorsOf(service);
    return threads == threadsStart && descriptors == descriptorsStart;
  }, 20000)) << "threads " << threadsStart << " -> " << threads << ", descriptors " << descriptorsStart
             << " -> " << descriptors;
  EXPECT_EQ(StopHost(), 0);
}

}  // namespace
}  // namespace reliability
