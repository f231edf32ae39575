// SPDX-License-Identifier: LGPL-2.1-or-later
// Another local user who creates the service's rendezvous socket first (a sticky /tmp then
// refuses our unlink): the wizard must report that its service cannot start and why,
// instead of a pairing that ends as "Vinculación finalizada" with nothing serving. And an
// application that loads the module while such a socket, or a hung one of our own, takes no
// connection: it sees no token at once instead of hanging in connect().
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "CApp.h"
#include "FinalPageText.h"
#include "LocalLink.h"
#include "PairedService.h"
#include "ResultCodes.h"
#include "TestUser.h"

namespace reliability {
using namespace testsupport;
namespace {

// Runs `body` in a child process under `user`'s ids (no capabilities left); its exit status.
template <typename F>
int AsUser(const TestUser& user, F body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setresgid(user.Gid(), user.Gid(), user.Gid()) != 0 ||
        ::setresuid(user.Uid(), user.Uid(), user.Uid()) != 0) {
      ::_exit(100);
    }
    ::_exit(body());
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class RendezvousSquat : public testsupport::PairedService {
 protected:
  void SetUp() override {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to make test users";
    PairedService::SetUp();
  }
};

TEST_F(RendezvousSquat, ServiceOfAnotherUsersPathReportsWhyItCannotStart) {
  TestUser squatter("s"), wizardUser("w");
  ASSERT_TRUE(squatter.Made());
  ASSERT_TRUE(wizardUser.Made());
  struct stat tmp {};
  ASSERT_EQ(::stat("/tmp", &tmp), 0);
  ASSERT_TRUE(tmp.st_mode & S_ISVTX) << "a sticky /tmp, as on every system";

  // The squatter's socket, listening (a live process holds it, as in an attack).
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::close(ready[0]);
    char ok = 0;
    if (::setresgid(squatter.Gid(), squatter.Gid(), squatter.Gid()) == 0 &&
        ::setresuid(squatter.Uid(), squatter.Uid(), squatter.Uid()) == 0) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strcpy(a.sun_path, tolvane::kRendezvousSocketPath);
      ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(fd, 5) == 0;
    }
    if (::write(ready[1], &ok, 1) != 1 || !ok) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_TRUE(ok) << "the squatter could not bind the path";

  // The wizard's user starts the service after a good pairing.
  const int status = AsUser(wizardUser, [] {
    CApp app;
    app.Initialize();
    const uint32_t rc = app.StartThread();
    if (rc != tolvane::RESULT_SERVICE_PATH_TAKEN) return 1;
    if (app.hThread.joinable()) return 2;
    if (FinalMessageText(rc).find("pertenece a otro usuario") == std::string::npos) return 3;
    return 0;
  });
  EXPECT_EQ(status, 0) << "1: not the reason expected; 2: a thread was left; 3: the text";
  struct stat st {};
  ASSERT_EQ(::lstat(tolvane::kRendezvousSocketPath, &st), 0);
  EXPECT_EQ(st.st_uid, squatter.Uid()) << "the squatter's socket is still there: it was not ours";

  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::unlink(tolvane::kRendezvousSocketPath);
  // Gone, the wizard's user serves again.
  EXPECT_EQ(AsUser(wizardUser, [] {
              CApp app;
              app.Initialize();
              const uint32_t rc = app.StartThread();
              app.StopThread();
              return rc == tolvane::RESULT_OK ? 0 : 1;
            }),
            0);
}

// A listener on the rendezvous path with listen(0) and its backlog filled by connections of
// its own that it never accepts: every further connect would block. Held by a child process
// (as `user`, or as we are when null) until it is killed.
pid_t HoldFullBacklog(const TestUser* user) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::close(ready[0]);
    char ok = 0;
    if (user == nullptr || (::setresgid(user->Gid(), user->Gid(), user->Gid()) == 0 &&
                            ::setresuid(user->Uid(), user->Uid(), user->Uid()) == 0)) {
      ::unlink(tolvane::kRendezvousSocketPath);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strcpy(a.sun_path, tolvane::kRendezvousSocketPath);
      ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::chmod(a.sun_path, 0777) == 0 &&
           ::listen(fd, 0) == 0;
      bool full = false;
      for (int i = 0; ok && !full && i < 64; ++i) {
        const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        full = ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 && errno == EAGAIN;
      }
      ok = ok && full;
    }
    if (::write(ready[1], &ok, 1) != 1 || !ok) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  const bool up = ::read(ready[0], &ok, 1) == 1 && ok;
  ::close(ready[0]);
  if (!up && holder > 0) {
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    return -1;
  }
  return holder;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Programs of other projects cannot load a module built with a sanitizer (its runtime must
// come first): there, only the module's own client runs.
constexpr bool kOtherProgramsLoadTheModule = false;
#else
constexpr bool kOtherProgramsLoadTheModule = true;
#endif

// The applications of the report, each bounded by a watchdog far below the hang it had (it
// blocked in connect() until killed); the module's own bound is 1 s a connect. The time
// each took is printed.
TEST_F(RendezvousSquat, FullBacklogOnTheRendezvousIsNoTokenAtOnce) {
  TestUser squatter("b");
  ASSERT_TRUE(squatter.Made());
  const std::string nssDb = "sql:" + dir + "/nss";
  ASSERT_EQ(::mkdir((dir + "/nss").c_str(), 0700), 0);
  ASSERT_EQ(std::system(("certutil -N -d " + nssDb + " --empty-password >/dev/null 2>&1").c_str()), 0);
  struct Case {
    const char* what;
    const TestUser* owner;
  };
  const Case cases[] = {{"another user's squatter", &squatter}, {"a hung process of our own", nullptr}};
  struct Application {
    const char* name;
    std::vector<std::string> argv;
    const char* emptySlot;  // what it prints for a slot without a token
  };
  const Application applications[] = {
      {"the module's own client", {client, module, "steps", "slots"}, "slots rv=0x0 present=0"},
      {"pkcs11-tool -L", {"pkcs11-tool", "--module", module, "-L"}, "(empty)"},
      {"modutil -add", {"modutil", "-dbdir", nssDb, "-force", "-add", "Tolvane squat", "-libfile", module},
       "Module \"Tolvane squat\" added to database."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const pid_t holder = HoldFullBacklog(c.owner);
    ASSERT_GT(holder, 0) << "the backlog could not be filled";
    for (const Application& a : applications) {
      SCOPED_TRACE(a.name);
      if (!kOtherProgramsLoadTheModule && a.argv[0] != client) continue;
      const std::string output = dir + "/squat-app.out";
      ::unlink(output.c_str());
      const auto start = std::chrono::steady_clock::now();
      ChildProcess app(a.argv, output);
      const int status = app.Wait(10000);
      std::printf("%s, %s: %.2f s\n", c.what, a.name,
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      const std::string out = ReadFile(output);
      EXPECT_EQ(status, 0) << "ended in time, and well: \"" << out << "\"";
      EXPECT_NE(out.find(a.emptySlot), std::string::npos) << out;
      if (std::string(a.name) == "modutil -add") {
        std::system(("modutil -dbdir " + nssDb + " -force -delete 'Tolvane squat' >/dev/null 2>&1").c_str());
      }
    }
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::unlink(tolvane::kRendezvousSocketPath);
  }
}

}  // namespace
}  // namespace reliability
