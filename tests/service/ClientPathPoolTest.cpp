// SPDX-License-Identifier: LGPL-2.1-or-later
// The listeners an event loop lends to requests: a client path reaches the lent listener and
// no other request's connection, and nothing is left in /tmp afterwards.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "ClientPathListener.h"
#include "ClientPathPool.h"
#include "LocalLinkClient.h"
#include "SocketIo.h"
#include "UniqueFd.h"

namespace {

using tolvane::UniqueFd;
using tolvane::service::ClientPathFolder;
using tolvane::service::ClientPathListener;
using tolvane::service::ClientPathPool;

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// True when the peer closed `fd` within `ms` without sending anything.
bool ClosedWithoutReply(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) != 1) return false;
  char byte;
  const ssize_t r = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  return r == 0 || (r < 0 && errno == ECONNRESET);
}

// The byte the accepted side reads tells which client it is.
char MarkOf(int accepted) {
  pollfd p{accepted, POLLIN, 0};
  char mark = 0;
  if (::poll(&p, 1, 5000) != 1 || ::recv(accepted, &mark, 1, 0) != 1) return 0;
  return mark;
}

class ClientPathPoolTest : public ::testing::Test {
 protected:
  UniqueFd epoll{::epoll_create1(EPOLL_CLOEXEC)};
  ClientPathFolder folder;
};

TEST_F(ClientPathPoolTest, APathReachesOnlyItsOwnLoanAndIsGoneAfterIt) {
  ASSERT_FALSE(folder.Path().empty());
  ClientPathPool pool(folder.Path(), 0, epoll.Get());
  const std::string first = LocalLinkClient::FreshClientPath();
  const int lent = pool.Lend(first.c_str());
  ASSERT_GE(lent, 0);
  struct stat st {};
  ASSERT_EQ(::lstat(first.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "owner only, as every client path";

  // A module that connects twice: the request takes one connection, the other is closed once
  // the loan ends, never left for the next request.
  UniqueFd own(LocalLinkClient::ConnectTo(first));
  UniqueFd twice(LocalLinkClient::ConnectTo(first));
  ASSERT_TRUE(own.Valid() && twice.Valid());
  UniqueFd accepted(tolvane::AcceptOne(lent));
  ASSERT_TRUE(accepted.Valid());
  ::unlink(first.c_str());
  pool.GiveBack(lent);
  EXPECT_TRUE(ClosedWithoutReply(twice.Get(), 2000)) << "the second connection is closed";

  const std::string second = LocalLinkClient::FreshClientPath();
  const int again = pool.Lend(second.c_str());
  ASSERT_EQ(again, lent) << "the listener given back is lent again";
  UniqueFd next(LocalLinkClient::ConnectTo(second));
  ASSERT_TRUE(next.Valid());
  ASSERT_EQ(::send(next.Get(), "B", 1, MSG_NOSIGNAL), 1);
  UniqueFd nextAccepted(tolvane::AcceptOne(again));
  ASSERT_TRUE(nextAccepted.Valid());
  EXPECT_EQ(MarkOf(nextAccepted.Get()), 'B') << "the second request gets its own connection";
  EXPECT_LT(LocalLinkClient::ConnectTo(first), 0) << "the first path reaches nothing any more";
  ::unlink(second.c_str());
  pool.GiveBack(again);
}

TEST_F(ClientPathPoolTest, AFileAlreadyAtThePathStaysAndTheRequestIsNotServedThere) {
  ASSERT_FALSE(folder.Path().empty());
  ClientPathPool pool(folder.Path(), 0, epoll.Get());
  const std::string taken = LocalLinkClient::FreshClientPath();
  { std::ofstream(taken) << "someone else's"; }
  {
    ClientPathListener listener(taken.c_str(), &pool);
    EXPECT_FALSE(listener.Listening());
  }
  std::ifstream in(taken);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "someone else's") << "left in place";
  ::unlink(taken.c_str());
}

TEST_F(ClientPathPoolTest, ListenersBeyondThePoolAreOwnSocketsAndNothingIsLeftBehind) {
  ASSERT_FALSE(folder.Path().empty());
  std::vector<std::string> paths;
  {
    ClientPathPool pool(folder.Path(), 3, epoll.Get());
    std::vector<std::unique_ptr<ClientPathListener>> listeners;
    for (size_t i = 0; i < ClientPathPool::kListeners + 2; ++i) {
      paths.push_back(LocalLinkClient::FreshClientPath());
      listeners.push_back(std::make_unique<ClientPathListener>(paths.back().c_str(), &pool));
      ASSERT_TRUE(listeners.back()->Listening()) << i;
    }
    for (const std::string& path : paths) {
      UniqueFd client(LocalLinkClient::ConnectTo(path));
      EXPECT_TRUE(client.Valid()) << path;
    }
    listeners.clear();
    for (const std::string& path : paths) EXPECT_FALSE(Exists(path)) << path;
  }
  // Without a folder every request binds a socket of its own.
  ClientPathPool none("", 0, epoll.Get());
  EXPECT_LT(none.Lend(LocalLinkClient::FreshClientPath().c_str()), 0);
}

TEST(ClientPathFolderTest, IsOwnerOnlyAndGoesAwayEmpty) {
  std::string path;
  {
    ClientPathFolder folder;
    path = folder.Path();
    ASSERT_FALSE(path.empty());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
    ClientPathPool pool(path, 0, epoll.Get());
  }
  EXPECT_FALSE(Exists(path)) << "the pool removed its listeners, the folder went with them";
}

}  // namespace
