// SPDX-License-Identifier: LGPL-2.1-or-later
// The module's client side of the local link: the client path, the peer check, the wait for
// the rendezvous close, the fallback schedule and the receive rules.
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "RuvoPKCS11_ServiceConnection.h"
#include "ScriptedService.h"
#include "UniqueFd.h"

using namespace pkcs11test;
using Clock = std::chrono::steady_clock;

namespace {

double SecondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

TEST(Pkcs11ServiceConnection, ClientPathIsSentWhole26BytesAndConnectedTo) {
  ScriptedService service;
  ASSERT_TRUE(service.Ok());
  std::string sawOnWorking;
  service.Then([&](Conversation& c) {
    char byte = 0;
    if (c.Read(&byte, 1)) sawOnWorking.assign(1, byte);
  });
  int fd = -1;
  ASSERT_EQ(GetSecureSocket(&fd), CKR_OK);
  tolvane::UniqueFd working(fd);
  ASSERT_TRUE(tolvane::SendOnce(fd, "x", 1)) << "the working connection reaches the worker";
  ASSERT_TRUE(service.WaitCompleted(1));
  EXPECT_EQ(sawOnWorking, "x");
  auto seen = service.Requests();
  ASSERT_EQ(seen.size(), 1u);
  const std::string& path = seen[0].rendezvousBytes;
  ASSERT_EQ(path.size(), 26u);
  EXPECT_EQ(path.substr(0, 5), "/tmp/");
  EXPECT_EQ(path.find_first_not_of("0123456789", 5), 25u);
  EXPECT_EQ(path[25], '\0');
}

TEST(Pkcs11ServiceConnection, ClientPathsComeFromASecureSourceAndDiffer) {
  // Processes initialised in the same second must not draw the same path.
  std::set<std::string> paths;
  for (int i = 0; i < 50; ++i) {
    char path[tolvane::kClientPathSize];
    ASSERT_TRUE(MakeClientPath(path));
    EXPECT_TRUE(tolvane::IsValidClientPath(path, sizeof(path)));
    paths.insert(std::string(path, sizeof(path)));
  }
  EXPECT_EQ(paths.size(), 50u);
}

TEST(Pkcs11ServiceConnection, NoServiceFailsAtOnce) {
  ::unlink(tolvane::kRendezvousSocketPath);
  auto start = Clock::now();
  int fd = -1;
  EXPECT_EQ(GetSecureSocket(&fd), CKR_FUNCTION_FAILED);
  EXPECT_EQ(fd, -1);
  EXPECT_LT(SecondsSince(start), 0.5);
}

TEST(Pkcs11ServiceConnection, WaitsForTheRendezvousCloseBeforeItsFirstAttempt) {
  // The worker comes up 300 ms late and the service closes the rendezvous connection only
  // then: a single attempt reaches it because the module waited for that close.
  ScriptedService service(ScriptedService::Rendezvous::CloseWhenListening, 300);
  ASSERT_TRUE(service.Ok());
  bool gotByte = false;
  service.Then([&](Conversation& c) {
    char byte = 0;
    gotByte = c.Read(&byte, 1);
  });
  ConnectSchedule oneAttempt;
  oneAttempt.attempts = 1;
  int fd = -1;
  ASSERT_EQ(GetSecureSocket(&fd, oneAttempt), CKR_OK);
  tolvane::UniqueFd working(fd);
  EXPECT_TRUE(tolvane::SendOnce(fd, "w", 1));
  ASSERT_TRUE(service.WaitCompleted(1));
  EXPECT_TRUE(gotByte);
}

TEST(Pkcs11ServiceConnection, FallbackScheduleReachesAWorkerThatBindsLate) {
  // This service closes the rendezvous connection first and binds 250 ms later: the first
  // attempts miss it and the growing waits find it.
  ScriptedService service(ScriptedService::Rendezvous::CloseAtOnce, 250);
  ASSERT_TRUE(service.Ok());
  bool gotByte = false;
  service.Then([&](Conversation& c) {
    char byte = 0;
    gotByte = c.Read(&byte, 1);
  });
  int fd = -1;
  ASSERT_EQ(GetSecureSocket(&fd), CKR_OK);
  tolvane::UniqueFd working(fd);
  EXPECT_TRUE(tolvane::SendOnce(fd, "y", 1));
  ASSERT_TRUE(service.WaitCompleted(1));
  EXPECT_TRUE(gotByte);
}

// Binds the rendezvous path and, on its own thread, accepts one connection and reads the
// client path from it, but never binds that path. `dieAfter` closes the listener afterwards,
// as a killed service leaves its socket file behind.
class PathOnlyPeer {
 public:
  explicit PathOnlyPeer(bool dieAfter) {
    ::unlink(tolvane::kRendezvousSocketPath);
    listener_.Reset(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un a = ScriptedService::Address(tolvane::kRendezvousSocketPath);
    ok_ = ::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
          ::listen(listener_.Get(), 5) == 0;
    if (!ok_) return;
    peer_ = std::thread([this, dieAfter] {
      tolvane::UniqueFd c(::accept(listener_.Get(), nullptr, nullptr));
      char path[26];
      tolvane::ReceiveAll(c.Get(), path, sizeof(path));
      if (dieAfter) listener_.Reset();
    });
  }
  ~PathOnlyPeer() {
    Join();
    ::unlink(tolvane::kRendezvousSocketPath);
  }
  bool Ok() const { return ok_; }
  void Join() {
    if (peer_.joinable()) peer_.join();
  }

 private:
  tolvane::UniqueFd listener_;
  std::thread peer_;
  bool ok_ = false;
};

TEST(Pkcs11ServiceConnection, WorkerThatNeverListensSpendsTheWholeShortenedSchedule) {
  // A rendezvous peer that reads the path and closes, but never binds it.
  PathOnlyPeer peer(false);
  ASSERT_TRUE(peer.Ok());
  ConnectSchedule schedule;
  schedule.attempts = 5;
  schedule.stepMicroseconds = 20000;  // waits 0, 20, 40, 60, 80 ms: 200 ms in all
  auto start = Clock::now();
  int fd = -1;
  EXPECT_EQ(GetSecureSocket(&fd, schedule), CKR_OK);
  double took = SecondsSince(start);
  peer.Join();
  tolvane::UniqueFd working(fd);
  EXPECT_GE(took, 0.19);
  // Not connected: the caller's first send fails.
  EXPECT_FALSE(tolvane::SendOnce(fd, "z", 1));
}

TEST(Pkcs11ServiceConnection, ServiceThatDiesAfterTakingThePathIsNotWaitedFor) {
  // The service reads the path and then goes away (killed): nothing will ever bind the
  // path, and the module stops trying once the rendezvous socket refuses connections,
  // instead of spending its 78 s schedule.
  PathOnlyPeer peer(true);
  ASSERT_TRUE(peer.Ok());
  auto start = Clock::now();
  int fd = -1;
  EXPECT_EQ(GetSecureSocket(&fd), CKR_OK);
  const double took = SecondsSince(start);
  peer.Join();
  tolvane::UniqueFd working(fd);
  EXPECT_LT(took, 10.0) << "the retry schedule (78 s) was spent on a dead service";
  EXPECT_FALSE(tolvane::SendOnce(fd, "z", 1));
}

TEST(Pkcs11ServiceConnection, ReceiveResumesPartialReadsAndFailsAtOnceOnClose) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  tolvane::UniqueFd mine(pair[0]), theirs(pair[1]);
  std::thread writer([&] {
    ::send(theirs.Get(), "abcd", 4, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::send(theirs.Get(), "efgh", 4, 0);
  });
  unsigned char buf[8] = {};
  EXPECT_EQ(ReceiveFromSecureSocket(buf, 8, mine.Get()), CKR_OK);
  writer.join();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 8), "abcdefgh");

  ::send(theirs.Get(), "ij", 2, 0);
  theirs.Reset();
  auto start = Clock::now();
  EXPECT_EQ(ReceiveFromSecureSocket(buf, 8, mine.Get()), CKR_FUNCTION_FAILED);
  EXPECT_LT(SecondsSince(start), 0.5) << "a closed connection is not retried";
}

TEST(Pkcs11ServiceConnection, RendezvousOfAnotherUserIsTreatedAsNoService) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer under another user id";
  ::unlink(tolvane::kRendezvousSocketPath);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Another user binds the rendezvous path and would read whatever comes.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(2);
    int l = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a = ScriptedService::Address(tolvane::kRendezvousSocketPath);
    if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(l, 5) != 0) _exit(3);
    char one = 1;
    if (::write(ready[1], &one, 1) != 1) _exit(4);
    // The module may refuse before it connects at all (the path's owner is not ours).
    pollfd p{l, POLLIN, 0};
    if (::poll(&p, 1, 3000) != 1) _exit(0);
    int c = ::accept(l, nullptr, nullptr);
    char path[26];
    ssize_t n = ::recv(c, path, sizeof(path), MSG_WAITALL);
    _exit(n > 0 ? 10 : 0);  // 10: the module told it a path
  }
  ::close(ready[1]);
  char one = 0;
  ASSERT_EQ(::read(ready[0], &one, 1), 1) << "peer did not come up";
  ::close(ready[0]);
  int fd = -1;
  EXPECT_EQ(GetSecureSocket(&fd), CKR_FUNCTION_FAILED);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the module sent its client path to another user";
  ::unlink(tolvane::kRendezvousSocketPath);
}
