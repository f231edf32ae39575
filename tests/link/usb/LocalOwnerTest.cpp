// SPDX-License-Identifier: LGPL-2.1-or-later
// Whose socket the USB transport reaches on loopback: the forwarded phone port and the adb
// server. Another local user can listen on either; the wizard must talk to neither.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "AdbServerOwner.h"
#include "CApp.h"
#include "CUsbInterface.h"
#include "ForeignListener.h"
#include "ResultCodes.h"
#include "TcpSocketTable.h"
#include "TestUser.h"
#include "UniqueFd.h"
#include "UsbTestSupport.h"

using namespace tolvane;
using namespace usbtest;

namespace {

// A listener of our own on `family`'s loopback (or, for IPv6, its wildcard).
UniqueFd Listen(int family, uint16_t& port) { return UniqueFd(ListenOnLoopback(family == AF_INET6, port)); }

// Connects over IPv4 even when the listener is IPv6, which is how a wildcard IPv6 socket gets
// reached through 127.0.0.1. A failed connect gives an invalid descriptor, which the callers check
// with Valid().
UniqueFd ConnectV4(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return UniqueFd();
  return fd;
}

}  // namespace

TEST(TcpSocketTable, ReadsBothTableFormats) {
  // As the kernel prints them: a listener on 127.0.0.1:9500 of uid 1000, a connection to it,
  // and an IPv6 wildcard listener on 5037 of uid 0.
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:251C 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1 0\n"
      "   1: 0100007F:251C 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        0 2 1 0\n"
      "   2: garbage\n";
  const std::string v6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:13AD 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 3 1 0\n";
  // The flag tells the parser which address width to expect: false for 8 hex digits, true for 32.
  const auto four = ParseTcpTable(v4, false);
  ASSERT_EQ(four.size(), 2u) << "the header and the broken line are skipped";
  // Ports are plain hex in the table: 251C is 2*4096 + 5*256 + 28 = 9500, and C350 in the next row
  // is 50000.
  EXPECT_EQ(four[0].localPort, 9500);
  EXPECT_EQ(four[0].state, 0x0Au);
  EXPECT_EQ(four[0].uid, 1000u);
  EXPECT_TRUE(IN6_IS_ADDR_V4MAPPED(&four[0].local));
  // The kernel prints the IPv4 address as one word in host order, so on a little-endian machine
  // 0100007F is 127.0.0.1. Stored as a mapped IPv6 address, its four bytes are numbers 12 to 15.
  EXPECT_EQ(four[0].local.s6_addr[12], 127);
  EXPECT_EQ(four[0].local.s6_addr[15], 1);
  EXPECT_EQ(four[1].remotePort, 50000);
  const auto six = ParseTcpTable(v6, true);
  ASSERT_EQ(six.size(), 1u);
  EXPECT_EQ(six[0].localPort, 5037);
  EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&six[0].local));

  // Both rows have local port 9500, but the second is in state 01, an established connection; the
  // row in state 0A is the listener.
  EXPECT_EQ(LoopbackListenerOwner(four, 9500, 1000), ListenerOwner::Ours);
  EXPECT_EQ(LoopbackListenerOwner(four, 9500, 1001), ListenerOwner::Foreign);
  EXPECT_EQ(LoopbackListenerOwner(four, 9501, 1000), ListenerOwner::None);
  EXPECT_EQ(LoopbackListenerOwner(six, 5037, 1000), ListenerOwner::Foreign)
      << "an IPv6 wildcard listener takes loopback connections too";
}

TEST(TcpSocketTable, NamesTheOwnerOfTheSocketAConnectionReached) {
  for (const int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4 listener" : "IPv6 wildcard listener");
    uint16_t port = 0;
    UniqueFd listener = Listen(family, port);
    ASSERT_TRUE(listener.Valid());
    UniqueFd connection = ConnectV4(port);
    ASSERT_TRUE(connection.Valid());
    // Read after the connect, so that the far end of the connection is already in the table.
    // Nobody has to call accept for that: the kernel finishes the handshake itself.
    const auto table = ReadTcpTables();
    // Starts at a uid no user has, so a lookup that reports success without setting it fails the
    // comparison.
    uid_t owner = uid_t(-1);
    ASSERT_TRUE(PeerSocketOwner(connection.Get(), table, owner));
    EXPECT_EQ(owner, ::getuid());
    EXPECT_EQ(LoopbackListenerOwner(table, port, ::getuid()), ListenerOwner::Ours);
  }
}

TEST(TcpSocketTable, AnotherUsersListener) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  TestUser user;
  ASSERT_TRUE(user.Made());
  for (const bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "IPv6 wildcard" : "IPv4 loopback");
    ForeignListener foreign(user.Uid(), user.Gid(), ipv6);
    ASSERT_NE(foreign.Port(), 0);
    UniqueFd connection = ConnectV4(foreign.Port());
    ASSERT_TRUE(connection.Valid());
    const auto table = ReadTcpTables();
    // Zero is the test's own uid here, so an owner left unset would not pass for the other user's.
    uid_t owner = 0;
    ASSERT_TRUE(PeerSocketOwner(connection.Get(), table, owner));
    EXPECT_EQ(owner, user.Uid());
    EXPECT_EQ(LoopbackListenerOwner(table, foreign.Port(), ::getuid()), ListenerOwner::Foreign);
  }
}

TEST(AdbServerOwner, WhereTheToolWouldReachItsServer) {
  uint16_t port = 0;
  UniqueFd ours = Listen(AF_INET, port);
  ASSERT_TRUE(ours.Valid());
  // The inner scope closes its listener at once, which leaves a port number with nobody listening
  // on it.
  uint16_t freePort = 0;
  { UniqueFd gone = Listen(AF_INET, freePort); }
  TempHome home;
  const std::string socketFile = home.File("adb.socket");
  // An ordinary file will do: the case below expects Ours from its owner, with no socket listening
  // behind it.
  WriteFile(socketFile, "", 0600);
  const std::string p = std::to_string(port);
  // `where` has the form of ADB_SERVER_SOCKET. None is for an address we can judge and find
  // unused; whatever cannot be judged comes out as Foreign, such as another host, a port that is
  // not a number, or 70000, which is above 65535.
  struct Case {
    std::string where;
    AdbServerOwner want;
  } cases[] = {
      {"tcp:" + p, AdbServerOwner::Ours},
      {"tcp:localhost:" + p, AdbServerOwner::Ours},
      {"tcp:127.0.0.1:" + p, AdbServerOwner::Ours},
      {"tcp:" + std::to_string(freePort), AdbServerOwner::None},
      {"tcp:192.0.2.7:" + p, AdbServerOwner::Foreign},  // not this machine: nobody we know
      {"tcp:port", AdbServerOwner::Foreign},
      {"tcp:70000", AdbServerOwner::Foreign},
      {"localfilesystem:" + socketFile, AdbServerOwner::Ours},
      {"localfilesystem:" + home.File("none"), AdbServerOwner::None},
      {"localabstract:adb", AdbServerOwner::Foreign},  // no owner to read
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindAdbServerOwner(c.where.c_str(), ::getuid()), c.want) << c.where;
  }
  // The same file asked about for a different uid turns Foreign, so the answer comes from
  // comparing owners and not from the file being there.
  EXPECT_EQ(FindAdbServerOwner(("localfilesystem:" + socketFile).c_str(), ::getuid() + 1),
            AdbServerOwner::Foreign);
}

namespace {

// Fixture for a Connect that meets sockets of another user. `usb` is a raw pointer that is
// released through Destroy(); a test that destroys it early must set it to null, or TearDown would
// destroy it again.
class UsbOwnerChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    if (!FakeAdb::Present()) GTEST_SKIP() << "tools/fake-adb/adb is not there";
    ASSERT_TRUE(user.Made());
    adb = std::make_unique<FakeAdb>(home);
    adb->SetState("device");
    // Without a key file Connect would end before it looks at adb or at the port, and the
    // ownership checks would not be reached.
    InstallPcKey(home);
  }
  // Runs even when SetUp skipped, when `usb` is still null. The variable is process-wide, so
  // leaving it set would send the next test's adb to a server that is gone.
  void TearDown() override {
    ::unsetenv("ADB_SERVER_SOCKET");
    if (usb) usb->Destroy();
  }
  uint32_t Connect(uint16_t port) {
    usb = new CUsbInterface(&app, port);
    // 260 bytes take the longest description the hello parser keeps, 259 bytes, and a terminating
    // zero.
    char info[260] = {};
    return usb->Connect(info);
  }

  TestUser user;
  TempHome home;
  std::unique_ptr<FakeAdb> adb;
  CApp app;
  CUsbInterface* usb = nullptr;
};

}  // namespace

TEST_F(UsbOwnerChecks, AnotherUsersAdbServerIsNeitherUsedNorStopped) {
  ForeignListener server(user.Uid(), user.Gid());
  ASSERT_NE(server.Port(), 0);
  ::setenv("ADB_SERVER_SOCKET", ("tcp:" + std::to_string(server.Port())).c_str(), 1);
  // A phone is ready to answer, so a missing connection is the transport's doing. Its x and y come
  // from two different keys, which does not matter as the hello must not be read.
  TestPhone phone(Frame(HelloPayload(43, "samsung SM-A515F", EcKey::Generate().x, EcKey::Generate().y)));
  EXPECT_EQ(Connect(phone.Port()), RESULT_ADB_SERVER_FOREIGN);
  // Destroy normally runs "adb kill-server", so it has to come before the log is checked: the
  // other user's server must not be stopped either.
  usb->Destroy();
  usb = nullptr;
  // The message after << is evaluated only when the check fails, so front() is not called on an
  // empty log.
  EXPECT_TRUE(adb->Log().empty()) << "not one adb command: " << adb->Log().front();
  phone.Finish();
  EXPECT_FALSE(phone.accepted);
}

TEST_F(UsbOwnerChecks, ARefusedForwardEndsPairingBeforeAnyConnection) {
  // An adb that lists the phone but refuses the forward (the port taken, several phones).
  ScriptAdb refusing(home,
                     "echo \"adb $*\" >>\"$HOME/adb.log\"\n"
                     "[ \"$1\" = -s ] && shift 2\n"
                     "case $1 in devices) printf 'List of devices attached\\nX device usb:1-1\\n';;\n"
                     "forward) echo 'adb: error: cannot bind listener' >&2; exit 1;; esac\n");
  TestPhone phone(Frame(HelloPayload(43, "samsung SM-A515F", EcKey::Generate().x, EcKey::Generate().y)));
  // In the script start-server and kill-server match no branch and exit with 0, and devices lists
  // one phone on USB. The forward's exit status 1 is therefore the single failure Connect can act
  // on.
  EXPECT_EQ(Connect(phone.Port()), RESULT_ADB_FORWARD_FAILED);
  EXPECT_FALSE(usb->IsConnected());
  phone.Finish();
  EXPECT_FALSE(phone.accepted) << "whatever listens there is not the phone";
  const std::string log = ReadFile(home.File("adb.log"));
  // Destroy has not run yet, so this kill-server comes from the failing Connect itself.
  EXPECT_NE(log.find("adb kill-server"), std::string::npos) << log;
}

TEST_F(UsbOwnerChecks, AnotherUsersListenerOnTheForwardedPort) {
  ForeignListener squatter(user.Uid(), user.Gid());
  ASSERT_NE(squatter.Port(), 0);
  // The adb server passes its own check here; the result code tells the port's owner apart from
  // the server's.
  EXPECT_EQ(Connect(squatter.Port()), RESULT_USB_PORT_FOREIGN);
  EXPECT_FALSE(usb->IsConnected());
}
