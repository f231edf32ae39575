// SPDX-License-Identifier: LGPL-2.1-or-later
// The core object's lifecycle: the close command, Reset and the certificates.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "CApp.h"
#include "CoreDumpGuard.h"
#include "MessageCodes.h"
#include "ResultCodes.h"
#include "SocketPairTransport.h"

using namespace tolvane;

namespace {
// Follows a CApp from a fresh object to its end: closing the channel, wiping the key, dropping
// certificates and, in a forked child, turning core dumps off. Tests with a transport set a key
// first, because the close command is sent encrypted, then put a SocketPairTransport into
// pInterface and read from the phone's end what the app wrote. CloseComm closes the transport but
// leaves it in place, while Reset also destroys it and clears the pointer.
void SomeKey(CApp& app) {
  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = uint8_t(0x40 + i);
  app.SetSharedKey(key, 32);
}
bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}
}  // namespace

TEST(Core, FreshObject) {
  CApp app;
  EXPECT_EQ(app.Initialize(), RESULT_OK);
  // After Initialize the global pApp holds this object's address.
  EXPECT_EQ(pApp, &app);
  EXPECT_FALSE(app.IsInterfaceSet());
  EXPECT_FALSE(app.IsConnected());
  EXPECT_EQ(app.CloseComm(), RESULT_NOT_CONNECTED);
  std::vector<uint8_t> plain;
  EXPECT_EQ(app.ReceiveMessage(CApp::FrameRule::AsItComes, plain), RESULT_NOT_CONNECTED);
}

TEST(Core, ResetWithoutTransportOnlyWipesTheKey) {
  CApp app;
  SomeKey(app);
  app.Reset();
  EXPECT_TRUE(AllZero(app.sharedKey, sizeof(app.sharedKey)));
  EXPECT_FALSE(app.IsInterfaceSet());
}

TEST(Core, ResetLeavesNeitherKeyNorIvInTheObject) {
  // The IV is the key's first 16 bytes; any 8 of them in a row would be a leak.
  for (const bool withTransport : {false, true}) {
    SCOPED_TRACE(withTransport ? "with a transport" : "without a transport");
    CApp app;
    app.resetPauseMs = 0;
    SomeKey(app);
    int phone = -1;
    if (withTransport) app.pInterface = SocketPairTransport::Create(phone);
    app.Reset();
    uint8_t key[32];
    for (int i = 0; i < 32; ++i) key[i] = uint8_t(0x40 + i);
    // Looks at the raw bytes of the object itself, so a copy left in any member or in padding is
    // found. Memory that a member points to is not covered.
    const auto* object = reinterpret_cast<const uint8_t*>(&app);
    // Slides an 8-byte window over the key, starts 0 to 24, and compares it at every offset of the
    // object. The assertion stops at the first hit instead of reporting each overlapping one.
    for (size_t start = 0; start + 8 <= sizeof(key); ++start) {
      for (size_t at = 0; at + 8 <= sizeof(CApp); ++at) {
        ASSERT_NE(std::memcmp(object + at, key + start, 8), 0)
            << "key bytes " << start << ".." << start + 7 << " at offset " << at;
      }
    }
    if (phone >= 0) ::close(phone);
  }
}

TEST(Core, CloseCommSendsOneEncryptedCloseFrame) {
  CApp app;
  SomeKey(app);
  int phone = -1;
  auto* t = SocketPairTransport::Create(phone);
  app.pInterface = t;
  EXPECT_EQ(app.CloseComm(), RESULT_OK);
  // Reading the counter relies on CloseComm not destroying the transport.
  EXPECT_EQ(t->closes, 1) << "the transport is closed after the close command";
  auto bytes = DrainSocket(phone);
  ASSERT_EQ(bytes.size(), 20u) << "exactly one 20-byte frame";
  uint8_t* plain = nullptr;
  uint32_t n = 0;
  // Skips the 4-byte length; the 16 bytes after it are the padded 4-byte command. The key is still
  // set, as CloseComm does not wipe it.
  ASSERT_EQ(app.Decrypt(bytes.data() + 4, 16, &plain, &n), RESULT_OK);
  ASSERT_EQ(n, 4u);
  EXPECT_EQ(plain[0], CMD_CLOSE);
  std::free(plain);
  ::close(phone);
}

TEST(Core, ResetSendsCloseThenDestroysAndWipes) {
  CApp app;
  app.resetPauseMs = 0;
  SomeKey(app);
  int phone = -1;
  // The counter lives outside the transport, whose own fields can no longer be read once Reset has
  // destroyed it.
  std::atomic<int> destroyed{0};
  app.pInterface = SocketPairTransport::Create(phone, &destroyed);
  app.Reset();
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_EQ(app.pInterface, nullptr);
  EXPECT_TRUE(AllZero(app.sharedKey, sizeof(app.sharedKey)));
  // Bytes already sent stay readable after the other end is gone. A full frame of 20 also shows
  // that the close command went out before the transport was destroyed.
  EXPECT_EQ(DrainSocket(phone).size(), 20u);
  ::close(phone);
}

TEST(Core, CloseCommToVanishedPhoneStillClosesTransport) {
  CApp app;
  SomeKey(app);
  int phone = -1;
  auto* t = SocketPairTransport::Create(phone);
  app.pInterface = t;
  ::close(phone);
  // The failed send is what the caller gets to see, but it must not keep the transport from being
  // closed.
  EXPECT_EQ(app.CloseComm(), RESULT_INVALID_DATA);
  EXPECT_EQ(t->closes, 1);
}

TEST(Core, DeleteCertificatesTwiceIsHarmless) {
  CApp app;
  app.pCertData = static_cast<uint8_t*>(std::calloc(8, 1));
  app.certDataLength = 8;
  app.certCount = 2;
  app.certExportSize = 10;
  app.DeleteCertificates();
  // The first call has to clear the pointer as well as release the block, or this one would
  // release it again.
  app.DeleteCertificates();
  EXPECT_EQ(app.pCertData, nullptr);
  EXPECT_EQ(app.certCount, 0u);
  EXPECT_EQ(app.certExportSize, 0u);
}

TEST(Core, CancelHandShakeWithoutTransportDoesNothing) {
  CApp app;
  EXPECT_EQ(app.CancelHandShake(), RESULT_OK);
  EXPECT_EQ(app.lastError, RESULT_OK);
}

TEST(Core, WizardProcessLeavesNoCoreDump) {
  // In a child: the guard is for the whole process, and the test runner must stay as it was.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child reports through exit codes, since a failed expectation recorded in its copy of the
    // runner would be lost. Using _exit also skips the exit handlers and buffered output inherited
    // from the parent.
    if (::prctl(PR_GET_DUMPABLE) != 1) ::_exit(10);  // the check below must be able to fail
    if (!KeepSecretsOutOfCoreDumps()) ::_exit(11);
    rlimit core{};
    // The hard limit counts too: while it is above 0, the process could raise the soft one again.
    if (::getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0 || core.rlim_max != 0) ::_exit(12);
    if (::prctl(PR_GET_DUMPABLE) != 0) ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child ended by a signal has no exit code to read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: dumpable was not 1 before; 11: the guard failed; "
                                       "12: core limit not 0; 13: still dumpable";
}
