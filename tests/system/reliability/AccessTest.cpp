// SPDX-License-Identifier: LGPL-2.1-or-later
// Who may use the card: only processes of the user that runs the service. A process of
// another user learns nothing from the service, the module never talks to (let alone sends
// a PIN to) a service of another user, client paths of any other form are refused, and the
// PIN leaves no trace in the programs' output or memory once the exchange is over.
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "LocalLink.h"
#include "PairedService.h"
#include "SocketIo.h"
#include "TestUser.h"

namespace reliability {
using namespace testsupport;
namespace {

constexpr int kPromptMs = 20000;

// The client paths in /tmp (the test's own): "/tmp/" and 20 digits, as the service names them.
std::vector<std::string> ClientPathsInTmp() {
  std::vector<std::string> found;
  DIR* d = ::opendir("/tmp");
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    const std::string path = std::string("/tmp/") + e->d_name;
    char name[tolvane::kClientPathSize] = {};
    if (path.size() >= sizeof(name)) continue;
    std::memcpy(name, path.data(), path.size());
    if (tolvane::IsValidClientPath(name, sizeof(name))) found.push_back(path);
  }
  if (d) ::closedir(d);
  return found;
}

class AccessTest : public testsupport::PairedService {
 protected:
  void SetUp() override {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to make a test user";
    PairedService::SetUp();
    // The other user runs copies: the build tree may be closed to it.
    copies = std::make_unique<ReadableCopies>();
    userClient = copies->Add(client);
    userModule = copies->Add(module);
    ASSERT_FALSE(userClient.empty() || userModule.empty()) << "no copies for another user";
  }
  std::string RunAs(const TestUser& user, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {userClient, userModule};
    argv.insert(argv.end(), args.begin(), args.end());
    const size_t index = clients.size();
    clients.emplace_back(user.As(argv), dir + "/client" + std::to_string(index) + ".out");
    if (clients[index].Wait(kPromptMs) < 0) return "";
    return OutputOf(index);
  }
  // A certificate request spoken by hand: the reply carries the service's last result.
  std::string LastResultReply() { return RunClient({"raw", "0xf1"}, kPromptMs); }

  std::unique_ptr<ReadableCopies> copies;  // made after PairedService's private /tmp
  std::string userClient, userModule;
};

TEST_F(AccessTest, AnotherUsersProcessGetsNothingAndChangesNothing) {
  TestUser user;
  ASSERT_TRUE(user.Made());
  HostOptions o;
  o.answer = "cancel";  // a refused signature leaves 0x80090036 as the last result
  ASSERT_EQ(StartPaired(o), "0 0");
  EXPECT_NE(RunClient({"steps", "login=1234", "sign"}).find("sign rv=0x50"), std::string::npos);
  ASSERT_TRUE(WaitFor([] { return ClientPathsInTmp().empty(); }, 5000)) << "our own request's path is removed";

  // The rendezvous socket is its owner's alone; and where its mode would let another user
  // in, the service looks at who connected and closes without a word.
  EXPECT_NE(RunAs(user, {"raw", "0xf1"}).find("rendezvous refused"), std::string::npos);
  ASSERT_EQ(::chmod(tolvane::kRendezvousSocketPath, 0777), 0);
  const std::string raw = RunAs(user, {"raw", "0xf1"});
  EXPECT_NE(raw.find("rendezvous connected\nrendezvous-reply=\nworker refused"), std::string::npos) << raw;
  const std::string viaModule = RunAs(user, {"steps", "slots", "find", "login=1234"});
  EXPECT_NE(viaModule.find("slots rv=0x0 present=0"), std::string::npos) << viaModule;
  EXPECT_EQ(viaModule.find("find rv=0x0"), std::string::npos) << viaModule;
  // Refused at the rendezvous: no client path was made (and no worker left waiting on one).
  EXPECT_EQ(ClientPathsInTmp(), std::vector<std::string>{});

  // The service's last result is still the refusal: {0x80090036, 4}.
  EXPECT_NE(LastResultReply().find("reply=3600098004000000\n"), std::string::npos) << LastResultReply();
  EXPECT_EQ(StopHost(), 0);
}

// A stand-in for a service of another user (here: root, while the module runs as the test
// user): it lets anybody connect and records every byte it is sent.
class RecordingService {
 public:
  RecordingService() {
    ::unlink(tolvane::kRendezvousSocketPath);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = Address(tolvane::kRendezvousSocketPath);
    ok_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
          ::chmod(tolvane::kRendezvousSocketPath, 0777) == 0 && ::listen(listener_, 5) == 0;
    if (ok_) thread_ = std::thread([this] { Serve(); });
  }
  ~RecordingService() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    ::unlink(tolvane::kRendezvousSocketPath);
  }
  bool Ok() const { return ok_; }
  std::string Received() {
    std::lock_guard<std::mutex> lock(m_);
    return received_;
  }
  int Connections() const { return connections_; }

 private:
  static sockaddr_un Address(const char* path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path, sizeof(a.sun_path) - 1);
    return a;
  }
  // Records the rendezvous bytes; for a well-formed path it listens there and, on the
  // working connection, asks for the PIN whatever the request.
  void Serve() {
    while (!stop_) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      ++connections_;
      timeval tv{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      char path[tolvane::kClientPathSize + 1] = {};
      const bool named = tolvane::ReceiveAll(fd, path, tolvane::kClientPathSize);
      Record(path, named ? tolvane::kClientPathSize : std::strlen(path));
      if (named && tolvane::IsValidClientPath(path, tolvane::kClientPathSize)) ServeWorking(path);
      ::close(fd);
    }
  }
  void ServeWorking(const char* path) {
    const int w = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = Address(path);
    if (::bind(w, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::chmod(path, 0777) == 0 &&
        ::listen(w, 1) == 0) {
      const int c = ::accept(w, nullptr, nullptr);
      if (c >= 0) {
        timeval tv{2, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        const uint32_t pinRequired = 0xF3;
        tolvane::SendOnce(c, &pinRequired, sizeof(pinRequired));
        char buf[512];
        ssize_t n;
        while ((n = ::recv(c, buf, sizeof(buf), 0)) > 0) Record(buf, size_t(n));
        ::close(c);
      }
    }
    ::close(w);
    ::unlink(path);
  }
  void Record(const char* bytes, size_t n) {
    std::lock_guard<std::mutex> lock(m_);
    received_.append(bytes, n);
  }

  int listener_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::mutex m_;
  std::string received_;
};

TEST_F(AccessTest, ModuleRefusesAServiceOfAnotherUserAndNeverSendsItThePin) {
  TestUser user;
  ASSERT_TRUE(user.Made());
  RecordingService service;
  ASSERT_TRUE(service.Ok());
  const std::string out = RunAs(user, {"steps", "slots", "find", "login=1234", "sign"});
  ASSERT_FALSE(out.empty()) << "the module did not come back";
  EXPECT_NE(out.find("slots rv=0x0 present=0"), std::string::npos) << out;
  EXPECT_NE(out.find("login rv=0x6"), std::string::npos) << out;
  // The path's owner is not ours: the module does not even connect, so the other user's
  // process gets neither a client path nor, let alone, the PIN.
  EXPECT_EQ(service.Connections(), 0);
  EXPECT_EQ(service.Received(), "");
}

TEST_F(AccessTest, ClientPathsOfAnyOtherFormAreRefused) {
  ASSERT_EQ(StartPaired(), "0 0");
  const char* paths[] = {
      "/tmp/0000000000000000000x",   // a letter among the digits
      "/tmp/../tmp/00000000000000",  // a way out of /tmp
      "/var/tmp/0000000000000000",   // another folder
      "/tmp/000000000000000000000",  // 21 digits: no terminating zero byte
      "/tmp/0000000000000000000",    // 19 digits
  };
  for (const char* p : paths) {
    SCOPED_TRACE(p);
    char record[tolvane::kClientPathSize] = {};
    std::memcpy(record, p, std::min(std::strlen(p), sizeof(record)));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, tolvane::kRendezvousSocketPath, sizeof(a.sun_path) - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_TRUE(tolvane::SendOnce(fd, record, sizeof(record)));
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char c;
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0);  // closed without a word
    ::close(fd);
    const std::string path(record, strnlen(record, sizeof(record)));
    struct stat st {};
    EXPECT_NE(::lstat(path.c_str(), &st), 0) << "the service made " << path;
  }
  // The service is unharmed.
  EXPECT_NE(RunClient({"steps", "slots", "find"}).find("find rv=0x0 certificates=2"), std::string::npos);
  EXPECT_EQ(StopHost(), 0);
}

// Counts the places where `needle` occurs in a file (a core dump, a log).
size_t Occurrences(const std::string& file, const std::string& needle) {
  const std::string text = ReadFile(file);
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST_F(AccessTest, PinLeavesNoTraceInOutputLogsOrMemory) {
  // Core dumps of sanitizer builds map terabytes of shadow memory: this one runs in the
  // plain build only.
  if (!Env("ASAN_OPTIONS").empty() || !Env("TSAN_OPTIONS").empty()) GTEST_SKIP() << "sanitizer build";
  const std::string pin = "73915824";  // a PIN no other byte string here is likely to hold
  HostOptions o;
  o.profile = {"pin=" + pin};
  ASSERT_EQ(StartPaired(o), "0 0");
  WriteFile(dir + "/pin", pin);
  const size_t c = StartClient({"steps", "login-file=" + dir + "/pin", "sign", "logout", "pause"});
  ASSERT_TRUE(WaitFor([&] { return OutputOf(c).find("pause rv=0x0") != std::string::npos; }, kPromptMs)) << OutputOf(c);
  EXPECT_NE(OutputOf(c).find("sign rv=0x0 verified"), std::string::npos) << OutputOf(c);
  ::unlink((dir + "/pin").c_str());

  const pid_t service = ServicePid();
  ASSERT_GT(service, 0);
  const std::string gcore = "timeout 120 gcore -o " + dir + "/core ";
  ASSERT_EQ(std::system((gcore + std::to_string(service) + " >/dev/null 2>&1").c_str()), 0);
  ASSERT_EQ(std::system((gcore + std::to_string(clients[c].Pid()) + " >/dev/null 2>&1").c_str()), 0);
  const std::string serviceCore = dir + "/core." + std::to_string(service);
  const std::string clientCore = dir + "/core." + std::to_string(clients[c].Pid());
  ASSERT_GT(ReadFile(serviceCore).size(), 0u);
  EXPECT_EQ(Occurrences(serviceCore, pin), 0u) << "the service keeps the PIN after the exchange";
  EXPECT_EQ(Occurrences(clientCore, pin), 0u) << "the module keeps the PIN after C_Logout";
  ::unlink(serviceCore.c_str());
  ::unlink(clientCore.c_str());

  // A logged-in module keeps the PIN for its signatures on a page that core dumps leave
  // out: an ordinary core holds no PIN, and the scan does find it when every mapping is
  // dumped (gcore -a), so the scan itself works.
  WriteFile(dir + "/pin", pin);
  const size_t held = StartClient({"steps", "login-file=" + dir + "/pin", "pause"});
  ASSERT_TRUE(WaitFor([&] { return OutputOf(held).find("pause rv=0x0") != std::string::npos; }, kPromptMs));
  ::unlink((dir + "/pin").c_str());
  const std::string heldCore = dir + "/core." + std::to_string(clients[held].Pid());
  ASSERT_EQ(std::system((gcore + std::to_string(clients[held].Pid()) + " >/dev/null 2>&1").c_str()), 0);
  EXPECT_EQ(Occurrences(heldCore, pin), 0u) << "the cached PIN is left out of core dumps";
  ::unlink(heldCore.c_str());
  const std::string gcoreAll = "timeout 120 gcore -a -o " + dir + "/core ";
  ASSERT_EQ(std::system((gcoreAll + std::to_string(clients[held].Pid()) + " >/dev/null 2>&1").c_str()), 0);
  EXPECT_GT(Occurrences(heldCore, pin), 0u);
  ::unlink(heldCore.c_str());
  EXPECT_EQ(StopHost(), 0);
  for (const std::string f : {"/host.log", "/dialogs", "/client0.out", "/client1.out"}) {
    EXPECT_EQ(Occurrences(dir + f, pin), 0u) << f;
  }
}

}  // namespace
}  // namespace reliability
