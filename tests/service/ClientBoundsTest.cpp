// SPDX-License-Identifier: LGPL-2.1-or-later
// The service against modules that stop half-way and against a shortage of descriptors:
// nothing waits for a vanished module beyond the bound (no thread, no descriptor, no client
// path left), and the listener goes on accepting once descriptors come free.
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>

#include "Timeouts.h"
#include "ListenerStatus.h"
#include "ServiceFixture.h"
#include "UniqueFd.h"

namespace {

// How a module stops half-way through opening its connection.
enum class Stop {
  BetweenTheConnects,  // killed after the rendezvous, before the client path
  InsideTheRendezvous,  // 10 of the 26 bytes, then silence
  BeforeTheHeader,      // connected on the client path, then silence
  InsideTheHeader,      // half the header, then silence
};

// A client left in the state `stop`; its sockets stay open unless it vanished.
std::unique_ptr<LocalLinkClient> StopHalfWay(Stop stop) {
  auto client = std::make_unique<LocalLinkClient>();
  switch (stop) {
    case Stop::BetweenTheConnects:
      if (!client->SendRendezvous() || !client->WaitRendezvousClosed()) return nullptr;
      client->CloseRendezvous();
      break;
    case Stop::InsideTheRendezvous:
      if (!client->SendRendezvous(client->Path().data(), 10)) return nullptr;
      break;
    case Stop::BeforeTheHeader:
    case Stop::InsideTheHeader:
      if (!client->Open()) return nullptr;
      if (stop == Stop::InsideTheHeader && !client->SendBytes({0xF1, 0, 0, 0, 0, 0, 0, 0})) {
        return nullptr;
      }
      break;
  }
  return client;
}

}  // namespace

TEST_F(ServiceTest, ModulesThatStopHalfWayAreLetGoAfterTheBound) {
  const struct {
    Stop stop;
    int count;
  } cases[] = {{Stop::BetweenTheConnects, 50},
               {Stop::InsideTheRendezvous, 5},
               {Stop::BeforeTheHeader, 5},
               {Stop::InsideTheHeader, 5}};
  ASSERT_TRUE(Probe());
  const size_t threadsBefore = ThreadCount();
  const size_t descriptorsBefore = DescriptorCount();
  struct Stopped {
    Stop stop;
    std::unique_ptr<LocalLinkClient> client;
  };
  std::vector<Stopped> clients;
  std::vector<std::string> paths;
  for (const auto& c : cases) {
    for (int i = 0; i < c.count; ++i) {
      clients.push_back({c.stop, StopHalfWay(c.stop)});
      ASSERT_TRUE(clients.back().client) << "case " << int(c.stop) << ", client " << i;
      paths.push_back(clients.back().client->Path());
    }
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_LE(ThreadCount(), threadsBefore) << "no thread waits for a module";
  EXPECT_TRUE(Probe()) << "the others are served meanwhile";
  EXPECT_TRUE(Exists(paths.front())) << "a vanished module's path waits for it until the bound";
  const int watchdog = int(service::kClientWait.count()) + 5000;
  for (Stopped& c : clients) {
    SCOPED_TRACE(int(c.stop));
    if (c.stop == Stop::InsideTheRendezvous) {
      EXPECT_TRUE(c.client->WaitRendezvousClosed(watchdog)) << "the service let it go";
    } else if (c.stop != Stop::BetweenTheConnects) {
      EXPECT_TRUE(c.client->WaitClosed(watchdog)) << "the service let it go";
    }
  }
  bool pathsGone = false;
  while (!pathsGone && std::chrono::steady_clock::now() - start < service::kClientWait + std::chrono::seconds(5)) {
    pathsGone = std::none_of(paths.begin(), paths.end(), [](const std::string& p) { return Exists(p); });
    if (!pathsGone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(pathsGone) << "every client path is removed";
  EXPECT_GE(std::chrono::steady_clock::now() - start, service::kClientWait - std::chrono::seconds(1))
      << "not before the bound";
  clients.clear();
  EXPECT_LE(ThreadCount(), threadsBefore);
  EXPECT_EQ(DescriptorCount(), descriptorsBefore) << "no descriptor left behind";
  EXPECT_TRUE(Probe());
  EXPECT_EQ(LastResult(), RESULT_OK);
}

TEST_F(ServiceTest, TheListenerGoesOnAfterRunningOutOfDescriptors) {
  struct LowLimit {
    rlimit saved{};
    bool set = false;
    LowLimit() {
      if (::getrlimit(RLIMIT_NOFILE, &saved) != 0) return;
      rlimit low = saved;
      // A little above what the process holds already (the service's loops keep listeners
      // open for the client paths they lend).
      low.rlim_cur = DescriptorCount() + 64;
      set = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    }
    ~LowLimit() {
      if (set) ::setrlimit(RLIMIT_NOFILE, &saved);
    }
  } limit;
  ASSERT_TRUE(limit.set);
  // Every descriptor but one taken: the client's rendezvous socket gets it, the service's
  // accept then finds none.
  std::vector<UniqueFd> filler;
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    filler.emplace_back(fd);
  }
  ASSERT_EQ(errno, EMFILE);
  ASSERT_FALSE(filler.empty());
  filler.pop_back();
  LocalLinkClient client;
  ASSERT_TRUE(client.SendRendezvous());
  EXPECT_FALSE(client.WaitRendezvousClosed(600)) << "the service had no descriptor to accept with";
  filler.clear();
  EXPECT_TRUE(client.WaitRendezvousClosed()) << "accepted once descriptors came free";
  EXPECT_TRUE(client.ConnectOnce());
  EXPECT_TRUE(client.SendRequest(CMD_PROBE));
  EXPECT_TRUE(client.WaitClosed());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(Probe()) << "probe " << i;
  EXPECT_FALSE(service::ListenerStatus::StoppedByItself());
}

// A module that stops right after its PIN was accepted, before its acknowledgement, holds the
// card lock: it is given up after the bound, as a failed receive, and the next login runs.
TEST_F(ServiceTest, ALoginNeverAcknowledgedLetsTheCardGoAfterTheBound) {
  const auto acceptLogin = [](FakePhone& p) {
    std::vector<uint8_t> m;
    if (!p.Expect({CMD_LOGIN})) return;
    p.Send({STATUS_READY});
    if (!p.Receive(m)) return;
    p.Send({STATUS_ACCEPTED});
  };
  const auto login = [](bool acknowledge, bool& closedByService) {
    LocalLinkClient client;
    uint32_t word = 0;
    if (!client.Open() || !client.SendRequest(CMD_LOGIN) || !client.ReadWord(word) ||
        word != STATUS_PIN_REQUIRED || !client.SendPin("1234") || !client.ReadWord(word) ||
        word != STATUS_ACCEPTED) {
      return;
    }
    if (acknowledge) client.SendStatus(0);
    closedByService = client.WaitClosed(int(service::kClientWait.count()) + 10000);
  };
  const int watchdog = int(service::kClientWait.count()) + 20000;
  phone->Run(acceptLogin);
  bool silentClosed = false;
  ASSERT_TRUE(RunClient([&] { login(false, silentClosed); }, watchdog));
  phone->Join();
  EXPECT_TRUE(silentClosed) << "the service let the silent module go";
  EXPECT_EQ(LastResult(), RESULT_INVALID_DATA);

  phone->Run(acceptLogin);
  bool nextClosed = false;
  ASSERT_TRUE(RunClient([&] { login(true, nextClosed); }, watchdog));
  phone->Join();
  EXPECT_TRUE(nextClosed);
  EXPECT_EQ(LastResult(), RESULT_OK);
}
