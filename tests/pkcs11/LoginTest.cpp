// SPDX-License-Identifier: LGPL-2.1-or-later
// C_Login and C_Logout against scripted conversations of the service.
#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "ModuleFixture.h"
#include "ServiceScripts.h"

using namespace pkcs11test;

namespace {

// Plays both ends of a login in one process: each test queues lambdas with service.Then, one per
// connection, that act as the service, then calls C_Login and its companions and compares return
// codes, session states and the module's global cryptokiMain. A wrong PIN leaves the connection
// open in the session's loginLink for the next attempt, while an accepted one closes it and leaves
// the PIN in cryptokiMain.pin. Whatever a script stores in captured variables is read only after
// WaitCompleted, because the script fills them while the test goes on.
class Pkcs11Login : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    ASSERT_TRUE(service.Ok());
  }
  CK_RV LoginWith(CK_SESSION_HANDLE h, const std::string& pin) {
    return C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())),
                   pin.size());
  }
  static bool PinCacheIsZero() { return cryptokiMain.pin.Wiped(); }
  // A failed call would leave the zeroed state, which equals CKS_RO_PUBLIC_SESSION; the EXPECT
  // keeps that from passing for a real answer.
  CK_STATE State(CK_SESSION_HANDLE h) {
    CK_SESSION_INFO si{};
    EXPECT_EQ(C_GetSessionInfo(h, &si), CKR_OK);
    return si.state;
  }

  ScriptedService service;
};

}  // namespace

TEST_F(Pkcs11Login, RightPinLogsEverySessionInAndIsKeptUntilLogout) {
  std::vector<uint8_t> transfer, ack;
  // Starts with nonzero fields so that the zeros expected below can only have come from the
  // client.
  tolvane::_RUVO_COMMAND_DATA header{9, 9, 9, 9};
  service.Then([&](Conversation& c) {
    c.ReadHeader(header);
    c.Word(tolvane::STATUS_PIN_REQUIRED);
    // An 8-byte header, status and length, followed by the four characters of "1234".
    transfer = c.ReadBytes(8 + 4);
    c.Word(tolvane::STATUS_ACCEPTED);
    ack = c.ReadBytes(8);
  });
  CK_SESSION_HANDLE a = OpenSession(), b = OpenSession();
  ASSERT_EQ(LoginWith(a, "1234"), CKR_OK);
  ASSERT_TRUE(service.WaitCompleted(1));
  EXPECT_EQ(header.command, tolvane::CMD_LOGIN);
  // The OR of the three fields is zero only when each of them is zero.
  EXPECT_EQ(header.pinMode | header.labelLength | header.dataLength, 0u);
  // Status 0, then length 4 as a little-endian word, then the PIN without a terminator.
  const uint8_t expectedTransfer[] = {0, 0, 0, 0, 4, 0, 0, 0, '1', '2', '3', '4'};
  EXPECT_EQ(transfer, std::vector<uint8_t>(expectedTransfer, expectedTransfer + 12));
  EXPECT_EQ(ack, std::vector<uint8_t>(8, 0));
  // Handles count from 1 and the list from 0, so sessions[0] is session a.
  EXPECT_FALSE(cryptokiMain.slot.sessions[0]->loginLink.Valid()) << "closed after success";

  EXPECT_EQ(State(a), CKS_RO_USER_FUNCTIONS);
  EXPECT_EQ(State(b), CKS_RO_USER_FUNCTIONS);
  // The login belongs to the token, not to a session: one opened afterwards is logged in from the
  // start.
  EXPECT_EQ(State(OpenSession()), CKS_RO_USER_FUNCTIONS);
  EXPECT_EQ(LoginWith(b, "1234"), CKR_USER_ALREADY_LOGGED_IN);
  EXPECT_EQ(std::string(cryptokiMain.pin.Data(), cryptokiMain.pin.Data() + cryptokiMain.pin.Length()), "1234");
  EXPECT_EQ(C_Logout(a), CKR_OK);
  EXPECT_TRUE(PinCacheIsZero());
  EXPECT_EQ(State(b), CKS_RO_PUBLIC_SESSION);
  EXPECT_EQ(C_Logout(a), CKR_USER_NOT_LOGGED_IN);
  // The refused second login must not have opened another connection.
  EXPECT_EQ(service.RequestCount(), 1u);
}

TEST_F(Pkcs11Login, WrongPinsThenTheRightOneOnTheSameConnection) {
  std::vector<std::string> pins;
  service.Then([&](Conversation& c) {
    tolvane::_RUVO_COMMAND_DATA h{};
    c.ReadHeader(h);
    c.Word(tolvane::STATUS_PIN_REQUIRED);
    // The count rises from 1 to 5 on purpose: a module that counted down by itself, instead of
    // taking the service's number, would fail the third check.
    const uint32_t triesAfter[] = {2, 1, 5};
    for (uint32_t tries : triesAfter) {
      tolvane::_STATUS_HEADER t{};
      std::string pin;
      if (!c.ReadPinTransfer(t, pin)) return;
      pins.push_back(pin);
      c.Word(tolvane::STATUS_WRONG_PIN);
      c.Word(tries);
    }
    tolvane::_STATUS_HEADER t{};
    std::string pin;
    if (!c.ReadPinTransfer(t, pin)) return;
    pins.push_back(pin);
    c.Word(tolvane::STATUS_ACCEPTED);
    c.ReadBytes(8);
  });
  CK_SESSION_HANDLE h = OpenSession();
  CK_TOKEN_INFO t{};
  EXPECT_EQ(LoginWith(h, "1111"), CKR_PIN_INCORRECT);
  C_GetTokenInfo(kSlotId, &t);
  // 0x40E is the flag set of a token without failed logins. Two tries left add the low-count
  // warning.
  EXPECT_EQ(t.flags, 0x40Eu | CKF_USER_PIN_COUNT_LOW);
  EXPECT_TRUE(cryptokiMain.slot.sessions[0]->loginLink.Valid()) << "kept for the next PIN";
  EXPECT_EQ(LoginWith(h, "2222"), CKR_PIN_INCORRECT);
  C_GetTokenInfo(kSlotId, &t);
  // With one try left the final-try flag replaces the low-count flag; the exact comparison would
  // catch both being set.
  EXPECT_EQ(t.flags, 0x40Eu | CKF_USER_PIN_FINAL_TRY);
  EXPECT_EQ(LoginWith(h, "3333"), CKR_PIN_INCORRECT);
  C_GetTokenInfo(kSlotId, &t);
  EXPECT_EQ(t.flags, 0x40Eu | CKF_USER_PIN_COUNT_LOW) << "the flags follow the card's count";
  EXPECT_EQ(LoginWith(h, "1234"), CKR_OK);
  C_GetTokenInfo(kSlotId, &t);
  EXPECT_EQ(t.flags, 0x40Eu) << "a successful login clears the warnings";
  ASSERT_TRUE(service.WaitCompleted(1));
  EXPECT_EQ(pins, (std::vector<std::string>{"1111", "2222", "3333", "1234"}));
  EXPECT_EQ(service.RequestCount(), 1u) << "one connection, one login request";
}

TEST_F(Pkcs11Login, VerdictsOtherThanAcceptedOrWrong) {
  struct Case {
    const char* what;
    // An empty list ends the script right after the PIN, so the client waits for a verdict and
    // meets a closed connection.
    std::vector<uint32_t> wordsAfterPin;
    bool pinRequired;
    CK_RV expected;
  };
  const Case cases[] = {
      {"blocked", {tolvane::STATUS_PIN_BLOCKED}, true, CKR_PIN_LOCKED},
      {"certificate status", {tolvane::RESULT_CERT_REVOKED}, true, CKR_FUNCTION_FAILED},
      {"no verdict word at all", {}, true, CKR_FUNCTION_FAILED},
      {"wrong PIN without tries word", {tolvane::STATUS_WRONG_PIN}, true, CKR_FUNCTION_FAILED},
      {"service ends before asking for the PIN", {}, false, CKR_FUNCTION_FAILED},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    service.Then([&](Conversation& c) {
      tolvane::_RUVO_COMMAND_DATA h{};
      c.ReadHeader(h);
      if (!k.pinRequired) return;
      c.Word(tolvane::STATUS_PIN_REQUIRED);
      tolvane::_STATUS_HEADER t{};
      std::string pin;
      c.ReadPinTransfer(t, pin);
      for (uint32_t w : k.wordsAfterPin) c.Word(w);
    });
    CK_SESSION_HANDLE h = OpenSession();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(LoginWith(h, "1234"), k.expected);
    // A missing word has to be noticed through the closed connection, not through a long timeout.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0);
    EXPECT_FALSE(cryptokiMain.loggedIn);
    // The service has closed its end: the kept connection fails at once, without SIGPIPE.
    EXPECT_EQ(LoginWith(h, "1234"), CKR_FUNCTION_FAILED);
    EXPECT_EQ(C_CloseSession(h), CKR_OK);
  }
}

// With the socket's path removed, a connect fails even though the fixture's service is running.
TEST_F(Pkcs11Login, ServiceAbsentKeepsNoConnection) {
  ::unlink(tolvane::kRendezvousSocketPath);
  CK_SESSION_HANDLE h = OpenSession();
  EXPECT_EQ(LoginWith(h, "1234"), CKR_FUNCTION_FAILED);
  EXPECT_FALSE(cryptokiMain.slot.sessions[0]->loginLink.Valid());
}

TEST_F(Pkcs11Login, ClosingSessionsOrLoggingOutEndsAKeptLoginExchange) {
  // Each way of ending tells the waiting service that the client gives up, so that its
  // worker lets the card go at once.
  const std::function<CK_RV(CK_SESSION_HANDLE)> endings[] = {
      [](CK_SESSION_HANDLE h) { return C_CloseSession(h); },
      [](CK_SESSION_HANDLE) { return C_CloseAllSessions(kSlotId); },
      [](CK_SESSION_HANDLE h) { return C_Logout(h); },
  };
  size_t conversations = 0;
  for (const auto& end : endings) {
    SCOPED_TRACE(conversations);
    tolvane::_STATUS_HEADER giveUp{};
    bool closed = false;
    service.Then([&](Conversation& c) {
      tolvane::_RUVO_COMMAND_DATA h{};
      c.ReadHeader(h);
      c.Word(tolvane::STATUS_PIN_REQUIRED);
      tolvane::_STATUS_HEADER t{};
      std::string pin;
      c.ReadPinTransfer(t, pin);
      c.Word(tolvane::STATUS_WRONG_PIN);
      c.Word(2);
      // Where the next PIN transfer would stand, the client must send a bare header: cancelled
      // status, length 0, no PIN.
      c.Read(&giveUp, sizeof(giveUp));
      closed = c.PeerClosed();
    });
    CK_SESSION_HANDLE h = OpenSession();
    EXPECT_EQ(LoginWith(h, "0000"), CKR_PIN_INCORRECT);
    // The answer is not checked: no login has succeeded here, and only what the service sees
    // matters.
    end(h);
    ASSERT_TRUE(service.WaitCompleted(++conversations));
    EXPECT_EQ(giveUp.status, tolvane::RESULT_CANCELLED);
    EXPECT_EQ(giveUp.length, 0u);
    EXPECT_TRUE(closed);
    // C_Logout leaves its session open, so it is closed here before the next round.
    C_CloseAllSessions(kSlotId);
  }
}

TEST_F(Pkcs11Login, ClosingTheLastSessionEndsTheLogin) {
  // Two scripts, because the second login must go to the service again instead of resting on the
  // first one.
  service.Then(AcceptLogin("1234"));
  service.Then(AcceptLogin("1234"));
  CK_SESSION_HANDLE h = OpenSession();
  ASSERT_EQ(LoginWith(h, "1234"), CKR_OK);
  EXPECT_EQ(C_CloseSession(h), CKR_OK);
  h = OpenSession();
  EXPECT_EQ(State(h), CKS_RO_PUBLIC_SESSION);
  EXPECT_EQ(LoginWith(h, "1234"), CKR_OK);
}

TEST_F(Pkcs11Login, CachedPinIsWipedByFinalizeAndKeptByASecondInitializer) {
  service.Then(AcceptLogin("1234"));
  service.Then(AcceptLogin("1234"));
  ASSERT_EQ(LoginWith(OpenSession(), "1234"), CKR_OK);
  // Without this check the one after C_Finalize would also pass if the PIN had never been cached.
  ASSERT_FALSE(PinCacheIsZero());
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  EXPECT_TRUE(PinCacheIsZero());
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(LoginWith(OpenSession(), "1234"), CKR_OK);
  EXPECT_EQ(C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  EXPECT_EQ(cryptokiMain.pin.Length(), 4u) << "the first initializer's login stays";
  EXPECT_TRUE(cryptokiMain.loggedIn);
}

// A logout refused for its handle leaves the login whole: the PIN stays for signatures, every
// session stays logged in, and a logout on an open session still ends it.
TEST_F(Pkcs11Login, LogoutOnAHandleOfNoOpenSessionChangesNothing) {
  struct Case {
    const char* what;
    CK_SESSION_HANDLE handle;  // 2 is opened and closed below
    CK_RV expected;
  };
  const Case cases[] = {
      {"closed session", 2, CKR_SESSION_CLOSED},
      {"handle of no record", 999, CKR_SESSION_HANDLE_INVALID},
      {"handle 0", 0, CKR_SESSION_HANDLE_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service.Then(AcceptLogin("1234"));
    const CK_SESSION_HANDLE kept = OpenSession(), closed = OpenSession();
    // Guards the literal 2 in the table. It holds in each round because C_CloseAllSessions at the
    // end frees the positions, so handles start again at 1.
    ASSERT_EQ(closed, 2u);
    ASSERT_EQ(LoginWith(kept, "1234"), CKR_OK);
    ASSERT_EQ(C_CloseSession(closed), CKR_OK);
    EXPECT_EQ(C_Logout(c.handle), c.expected);
    EXPECT_TRUE(cryptokiMain.loggedIn);
    EXPECT_EQ(std::string(cryptokiMain.pin.Data(), cryptokiMain.pin.Data() + cryptokiMain.pin.Length()), "1234");
    EXPECT_EQ(State(kept), CKS_RO_USER_FUNCTIONS);
    CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
    // Only the missing login is ruled out; no search has run, so another error about key 2 is
    // acceptable.
    EXPECT_NE(C_SignInit(kept, &m, 2), CKR_USER_NOT_LOGGED_IN) << "a PIN to sign with";
    EXPECT_EQ(C_Logout(kept), CKR_OK);
    EXPECT_TRUE(PinCacheIsZero());
    EXPECT_EQ(State(kept), CKS_RO_PUBLIC_SESSION);
    EXPECT_EQ(C_CloseAllSessions(kSlotId), CKR_OK);
  }
}
