// SPDX-License-Identifier: LGPL-2.1-or-later
// 32 PKCS#11 client processes at once against one service paired with the simulated phone
// (a card that signs without the confirmation step): each loops search, login and
// signature, and checks every signature against the data it sent itself, so a reply that
// reached the wrong client fails it. Afterwards the service is still up and its memory and
// descriptors are back where they were.
#include <cstdio>
#include <string>

#include "PairedService.h"
#include "RequestThreads.h"

namespace reliability {
using namespace testsupport;
namespace {

constexpr int kClients = 32;
constexpr int kIterations = 20;
// Resident memory may stay above the start by the allocator's and thread-stack caches of
// 32 concurrent request threads: a fixed allowance, not a share of the total.
constexpr long kRssSlackKb = 4096;

long StatusField(pid_t pid, const std::string& field) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

long OpenDescriptors(pid_t pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  long n = 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

class LoadTest : public testsupport::PairedService {
 protected:
  // All clients at once; true when every one ended well within the bound.
  bool RunRound(int iterations, int& succeeded, std::string& failures) {
    const size_t first = clients.size();
    for (int c = 0; c < kClients; ++c) StartClient({"load", std::to_string(c), std::to_string(iterations)});
    succeeded = 0;
    bool allEnded = true;
    for (size_t i = first; i < clients.size(); ++i) {
      const int status = clients[i].Wait(180000);
      if (status < 0) allEnded = false;
      const std::string out = OutputOf(i);
      if (status == 0 && out.find("ok client=") != std::string::npos) {
        ++succeeded;
      } else {
        failures += "client " + std::to_string(i - first) + " status " + std::to_string(status) + ": " + out;
      }
    }
    return allEnded;
  }
};

TEST_F(LoadTest, ThirtyTwoClientsLoopingSearchLoginAndSignature) {
  HostOptions options;
  options.profile = {"confirm=0"};
  ASSERT_EQ(StartPaired(options), "0 0");
  const pid_t service = ServicePid();
  ASSERT_GT(service, 0);

  // A first round fills the caches that stay (allocator arenas, thread stacks, OpenSSL).
  int succeeded = 0;
  std::string failures;
  ASSERT_TRUE(RunRound(1, succeeded, failures)) << failures;
  ASSERT_EQ(succeeded, kClients) << failures;
  clients.clear();
  // The service's idle request threads end after their idle life: the figures are taken
  // without them, before and after.
  const auto idleLife = std::chrono::duration_cast<std::chrono::milliseconds>(
      tolvane::service::RequestThreads::kIdleLife);
  std::this_thread::sleep_for(idleLife + std::chrono::seconds(1));
  const long rssStart = StatusField(service, "VmRSS");
  const long fdsStart = OpenDescriptors(service);
  const long threadsStart = StatusField(service, "Threads");

  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(RunRound(kIterations, succeeded, failures)) << failures;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(succeeded, kClients) << failures;

  // The service is still serving, and after its last worker has gone it holds what it held.
  EXPECT_NE(RunClient({"steps", "find"}).find("find rv=0x0 certificates=2"), std::string::npos);
  long rssEnd = 0, fdsEnd = 0, threadsEnd = 0;
  WaitFor([&] {
    fdsEnd = OpenDescriptors(service);
    threadsEnd = StatusField(service, "Threads");
    return fdsEnd == fdsStart && threadsEnd == threadsStart;
  }, int(idleLife.count()) + 10000);
  rssEnd = StatusField(service, "VmRSS");
  std::printf("load: %d clients x %d iterations (search, login, signature) in %.1f s, %.0f signatures/s\n",
              kClients, kIterations, seconds, kClients * kIterations / seconds);
  std::printf("load: service RSS %ld kB -> %ld kB, descriptors %ld -> %ld, threads %ld -> %ld\n", rssStart,
              rssEnd, fdsStart, fdsEnd, threadsStart, threadsEnd);
  EXPECT_EQ(fdsEnd, fdsStart);
  EXPECT_EQ(threadsEnd, threadsStart);
  // Under the sanitizers freed memory stays in their quarantine and shadow: leaks are
  // AddressSanitizer's own report there.
  if (Env("ASAN_OPTIONS").empty() && Env("TSAN_OPTIONS").empty()) {
    EXPECT_LE(rssEnd, rssStart + kRssSlackKb);
  }
  EXPECT_EQ(::kill(service, 0), 0) << "the service went";
  EXPECT_EQ(StopHost(), 0);
}

}  // namespace
}  // namespace reliability
