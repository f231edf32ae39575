// SPDX-License-Identifier: LGPL-2.1-or-later
// Another local user who creates the service's rendezvous socket first (a sticky /tmp then
// refuses our unlink): the wizard must report that its service cannot start and why,
// instead of a pairing that ends as "Vinculación finalizada" with nothing serving.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstring>

#include "CApp.h"
#include "FinalPageText.h"
#include "LocalLink.h"
#include "PairedHost.h"
#include "ResultCodes.h"
#include "TestUser.h"

namespace reliability {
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

class RendezvousSquat : public PairedHost {
 protected:
  void SetUp() override {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to make test users";
    PairedHost::SetUp();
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
      std::strcpy(a.sun_path, tolvane::RENDEZVOUS_SOCKET_PATH);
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
  ASSERT_EQ(::lstat(tolvane::RENDEZVOUS_SOCKET_PATH, &st), 0);
  EXPECT_EQ(st.st_uid, squatter.Uid()) << "the squatter's socket is still there: it was not ours";

  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::unlink(tolvane::RENDEZVOUS_SOCKET_PATH);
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

}  // namespace
}  // namespace reliability
