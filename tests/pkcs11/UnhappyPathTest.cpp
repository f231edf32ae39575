// SPDX-License-Identifier: LGPL-2.1-or-later
// The module under the mistakes and the ways of loading it that real applications bring:
// one table of cases against an in-memory service, each case under a watchdog so that a
// hang fails the run instead of waiting for it.
#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "InMemoryService.h"
#include "ModuleFixture.h"
#include "ResultCodes.h"
#include "ServiceScripts.h"

using namespace pkcs11test;

namespace {

// What a login conversation saw.
struct LoginLog {
  // Each PIN received with status 0, in order of arrival, including one that comes after the
  // verdicts are used up and so gets no answer.
  std::vector<std::string> pins;
  bool gaveUp = false;  // the module ended the exchange with {0x80090036, 0}
  bool closed = false;  // the module closed its end afterwards
};

// A login that answers the PIN transfers in turn with `verdicts` (a wrong PIN is followed
// by "2 tries left", an accepted one by the acknowledgement); once they are used up it
// waits for the module to give up or close. `beforePin` runs where the service would be
// waiting on the phone and the card.
Script LoginConversation(LoginLog& log, std::vector<uint32_t> verdicts, std::function<void()> beforePin = nullptr) {
  // The log is held by reference and must outlive the conversation; the verdicts and the callback
  // are copied.
  return [&log, verdicts, beforePin](Conversation& c) {
    tolvane::_RUVO_COMMAND_DATA h{};
    if (!c.ReadHeader(h) || h.command != tolvane::CMD_LOGIN) return;
    if (beforePin) beforePin();
    c.Word(tolvane::STATUS_PIN_REQUIRED);
    // The loop always reads one transfer more than there are verdicts. With {STATUS_WRONG_PIN},
    // round 0 reads a PIN and answers "wrong, 2 left"; round 1 then waits on the same connection
    // for another PIN, a message giving up, or the close. That wait is what keeps the exchange
    // open between two C_Login calls.
    for (size_t i = 0;; ++i) {
      tolvane::_STATUS_HEADER t{};
      std::string pin;
      // A close without any message ends up here, and gaveUp stays false: only an explicit message
      // counts as giving up.
      if (!c.ReadPinTransfer(t, pin)) break;
      // A non-zero status in the place of a PIN is the module withdrawing. It counts as giving up
      // only with RESULT_CANCELLED and no PIN bytes behind it.
      if (t.status != 0) {
        log.gaveUp = t.status == tolvane::RESULT_CANCELLED && t.length == 0;
        break;
      }
      log.pins.push_back(pin);
      if (i == verdicts.size()) break;
      c.Word(verdicts[i]);
      if (verdicts[i] == tolvane::STATUS_WRONG_PIN) c.Word(2);
      if (verdicts[i] == tolvane::STATUS_ACCEPTED) {
        // Takes the module's closing acknowledgement off the connection. The early return means
        // that `closed` is never set for a successful login.
        c.ReadBytes(8);
        return;
      }
    }
    log.closed = c.PeerClosed();
  };
}

// A service that takes the login request and ends before it asks for the PIN (the phone
// cancelled, the link broke).
Script LoginEndsBeforePin() {
  return [](Conversation& c) {
    tolvane::_RUVO_COMMAND_DATA h{};
    c.ReadHeader(h);
  };
}

// What a signature conversation saw.
struct SignLog {
  tolvane::_RUVO_COMMAND_DATA header{};
  std::vector<uint8_t> data;
  // True only when the transfer carried status 0, so it separates a real PIN from a message giving
  // up. `pin` alone would not do, since it is passed to the read before the status is known.
  bool pinSent = false;
  std::string pin;
  bool gaveUp = false;
};

// A signature: asks for the PIN (after `beforePin`), then answers with `verdict`
// (0xF4 is followed by a signature of n bytes; a wrong PIN by `tries`).
Script SignConversation(SignLog& log, uint32_t verdict, size_t n = 256, std::function<void()> beforePin = nullptr,
                        uint32_t tries = 2) {
  return [&log, verdict, n, beforePin, tries](Conversation& c) {
    if (!c.ReadHeader(log.header) || log.header.command != tolvane::CMD_SIGN) return;
    const auto payload = c.ReadBytes(log.header.labelLength + log.header.dataLength);
    // The label is dropped so that `data` holds just what is to be signed. A payload shorter than
    // the label leaves `data` empty instead of stepping past its end.
    if (payload.size() >= log.header.labelLength) log.data.assign(payload.begin() + log.header.labelLength, payload.end());
    // Runs to its end before the PIN is asked for. Whatever the callback does to the module, such
    // as a logout, has therefore taken effect when the module must decide whether to send a PIN.
    if (beforePin) beforePin();
    c.Word(tolvane::STATUS_PIN_REQUIRED);
    tolvane::_STATUS_HEADER t{};
    if (!c.ReadPinTransfer(t, log.pin)) return;
    if (t.status != 0) {
      log.gaveUp = t.status == tolvane::RESULT_CANCELLED && t.length == 0;
      return;
    }
    log.pinSent = true;
    c.Word(verdict);
    if (verdict == tolvane::STATUS_WRONG_PIN) c.Word(tries);
    if (verdict == tolvane::STATUS_CONFIRM_REQUIRED) c.Reply(0, std::vector<uint8_t>(n, 0x5A));
  };
}

// A service that, like the wizard's, answers the certificate request with the result of its
// last request: a login the module gave up on leaves 0x80090036 there, a probe clears it.
struct LastResultService {
  // A login left waiting after a wrong PIN can store its result while another connection is being
  // served, so the shared fields are reached through the locked helpers below.
  std::mutex mutex;
  uint32_t last = 0;
  std::vector<uint32_t> commands;

  // One script serves any command, and the connections share `last`. The script holds `this`, so
  // the object must stay alive until the connections using it are finished.
  Script Serve() {
    return [this](Conversation& c) {
      tolvane::_RUVO_COMMAND_DATA h{};
      if (!c.ReadHeader(h)) return;
      Note(h.command);
      if (h.command == tolvane::CMD_PROBE) Store(0);
      // The stored result takes precedence over the list: any value but 0 turns the answer into a
      // failure, although nothing is wrong with the certificates.
      if (h.command == tolvane::CMD_GET_CERTIFICATES) {
        const uint32_t result = Last();
        if (result != 0) {
          c.FailureReply(result);
        } else {
          c.Reply(0, TwoCertificateList());
        }
      }
      if (h.command == tolvane::CMD_LOGIN) {
        c.Word(tolvane::STATUS_PIN_REQUIRED);
        // After a wrong PIN the conversation stays here for the next one, so a second C_Login can
        // go on over the same connection.
        for (;;) {
          tolvane::_STATUS_HEADER t{};
          std::string pin;
          // A connection that ends without a message leaves RESULT_INVALID_DATA as the last
          // result, while the line below stores the status the module sent when it gave up.
          if (!c.ReadPinTransfer(t, pin)) return Store(tolvane::RESULT_INVALID_DATA);
          if (t.status != 0) return Store(t.status);
          if (pin == "1234") break;
          c.Word(tolvane::STATUS_WRONG_PIN);
          c.Word(2);
        }
        c.Word(tolvane::STATUS_ACCEPTED);
        c.ReadBytes(8);
        Store(0);
      }
    };
  }
  void Note(uint32_t command) {
    std::lock_guard<std::mutex> lock(mutex);
    commands.push_back(command);
  }
  void Store(uint32_t result) {
    std::lock_guard<std::mutex> lock(mutex);
    last = result;
  }
  uint32_t Last() {
    std::lock_guard<std::mutex> lock(mutex);
    return last;
  }
};

// One initialised module with two sessions and its own service. The service is a member, so it is
// running before the constructor initialises the module. The destructor body finalises the module
// before the members are destroyed, so the module's connections are closed while the service still
// exists.
class UnhappyCase {
 public:
  UnhappyCase() {
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK | CKF_LIBRARY_CANT_CREATE_OS_THREADS;
    // A constructor cannot use ASSERT macros, so the outcome is kept for the test to check before
    // it runs the case.
    initialized = C_Initialize(&args) == CKR_OK;
    C_OpenSession(kSlotId, CKF_SERIAL_SESSION, nullptr, nullptr, &a);
    C_OpenSession(kSlotId, CKF_SERIAL_SESSION, nullptr, nullptr, &b);
  }
  ~UnhappyCase() { C_Finalize(nullptr); }

  CK_RV Login(CK_SESSION_HANDLE h, const std::string& pin) {
    return C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())), pin.size());
  }
  CK_RV Search(CK_SESSION_HANDLE h) {
    service.Then(ServeList(TwoCertificateList()));
    // The result of the init is the result of the search. The final call follows even after a
    // failure, so no search is left open on the session.
    CK_RV rv = C_FindObjectsInit(h, nullptr, 0);
    C_FindObjectsFinal(h);
    return rv;
  }
  void LogIn(CK_SESSION_HANDLE h) {
    service.Then(AcceptLogin("1234"));
    EXPECT_EQ(Login(h, "1234"), CKR_OK);
  }
  CK_FLAGS TokenFlags() {
    CK_TOKEN_INFO t{};
    EXPECT_EQ(C_GetTokenInfo(kSlotId, &t), CKR_OK);
    // Other token flags are masked out, so a case can compare the PIN warnings for equality and
    // also notice one that should not be set.
    return t.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
  }
  CK_RV Sign(CK_SESSION_HANDLE h, CK_MECHANISM_TYPE type = CKM_RSA_PKCS) {
    CK_MECHANISM m{type, nullptr, 0};
    CK_RV rv = C_SignInit(h, &m, kAuthKey);
    // A refusal by C_SignInit is returned as it is. Callers thus cannot tell which of the two
    // calls refused, and check the service's connection count where that matters.
    if (rv != CKR_OK) return rv;
    // 51 bytes is the size of a SHA-256 DigestInfo, 19 + 32, and well within the 245 bytes that
    // PKCS#1 v1.5 padding allows with a 2048-bit key.
    std::vector<uint8_t> data(51, 1), sig(256);
    CK_ULONG n = sig.size();
    return C_Sign(h, data.data(), data.size(), sig.data(), &n);
  }

  static constexpr CK_OBJECT_HANDLE kAuthKey = 2;  // RSA 2048
  InMemoryService service;
  bool initialized = false;
  // Cases act on `a` and use `b` as the other session, to show that login state belongs to the
  // token and not to one session.
  CK_SESSION_HANDLE a = 0, b = 0;
};

struct Case {
  const char* what;
  std::function<void(UnhappyCase&)> run;
};

// Each entry runs on an UnhappyCase of its own, so the order does not matter and no login, PIN or
// kept connection passes from one case to the next.
const Case kCases[] = {
    {"a wrong PIN, then a search on another session: the kept exchange ends first, then the right PIN logs in",
     [](UnhappyCase& t) {
       LoginLog first, second;
       t.service.Then(LoginConversation(first, {tolvane::STATUS_WRONG_PIN}));
       EXPECT_EQ(t.Login(t.a, "1111"), CKR_PIN_INCORRECT);
       // A null entry leaves that connection to the service's default handling, which records the
       // command for DefaultCommands(). It must be queued before Search adds the list, because the
       // probe comes first: connection 1 is the login, 2 the probe and 3 the list.
       t.service.Then(nullptr);  // the probe that clears the service's last result
       EXPECT_EQ(t.Search(t.b), CKR_OK);
       ASSERT_TRUE(t.service.WaitCompleted(3));
       EXPECT_EQ(t.service.DefaultCommands(), std::vector<uint32_t>{tolvane::CMD_PROBE});
       EXPECT_TRUE(first.gaveUp);
       EXPECT_TRUE(first.closed);
       t.service.Then(LoginConversation(second, {tolvane::STATUS_ACCEPTED}));
       EXPECT_EQ(t.Login(t.a, "1234"), CKR_OK);
       // Only the new PIN is on the second connection, so the refused "1111" was not sent again
       // and cost no further try.
       EXPECT_EQ(second.pins, std::vector<std::string>{"1234"});
     }},
    {"a wrong PIN, then a search against a service that answers with its last result: the search still finds the objects",
     [](UnhappyCase& t) {
       LastResultService lastResult;
       // Six entries are more than the login, the probe, the list and the second login need, so
       // none of those requests falls back to the default handling.
       for (int i = 0; i < 6; ++i) t.service.Then(lastResult.Serve());
       EXPECT_EQ(t.Login(t.a, "1111"), CKR_PIN_INCORRECT);
       // Giving up the kept login leaves a failure as the service's last result. Without the probe
       // in between, the certificate request would get that failure and this call could not
       // succeed.
       EXPECT_EQ(C_FindObjectsInit(t.b, nullptr, 0), CKR_OK);
       CK_OBJECT_HANDLE found[8];
       CK_ULONG n = 0;
       EXPECT_EQ(C_FindObjects(t.b, found, 8, &n), CKR_OK);
       // Two certificates, each with a public key, a private key and the certificate itself.
       EXPECT_EQ(n, 6u);
       EXPECT_EQ(C_FindObjectsFinal(t.b), CKR_OK);
       EXPECT_EQ(t.Login(t.a, "1234"), CKR_OK) << "a fresh login after the ended one";
       // Waits for as many conversations as there were connections, because the scripts still use
       // `lastResult`, which ends with this case.
       ASSERT_TRUE(t.service.WaitCompleted(t.service.Connections()));
     }},
    {"a wrong PIN, then slot information: the probe answers after the kept exchange ended",
     [](UnhappyCase& t) {
       LoginLog log;
       t.service.Then(LoginConversation(log, {tolvane::STATUS_WRONG_PIN}));
       EXPECT_EQ(t.Login(t.a, "1111"), CKR_PIN_INCORRECT);
       CK_SLOT_INFO si{};
       // Asking about the slot makes the module probe the service, and the kept login has to be
       // ended before that. The probe has no script here and gets the default answer, as
       // connection 2.
       EXPECT_EQ(C_GetSlotInfo(kSlotId, &si), CKR_OK);
       EXPECT_TRUE(si.flags & CKF_TOKEN_PRESENT);
       ASSERT_TRUE(t.service.WaitCompleted(2));
       EXPECT_TRUE(log.gaveUp);
       EXPECT_EQ(t.service.DefaultCommands(), std::vector<uint32_t>{tolvane::CMD_PROBE});
     }},
    {"a wrong PIN, then the right one with nothing between: same connection, no new request",
     [](UnhappyCase& t) {
       LoginLog log;
       t.service.Then(LoginConversation(log, {tolvane::STATUS_WRONG_PIN, tolvane::STATUS_ACCEPTED}));
       EXPECT_EQ(t.Login(t.a, "1111"), CKR_PIN_INCORRECT);
       EXPECT_EQ(t.Login(t.a, "1234"), CKR_OK);
       EXPECT_EQ(log.pins, (std::vector<std::string>{"1111", "1234"}));
       // A single connection proves that the second PIN went over the kept exchange. A new login
       // request would have opened another.
       EXPECT_EQ(t.service.Connections(), 1u);
     }},
    {"the service gave up waiting after a wrong PIN: the next login starts afresh",
     [](UnhappyCase& t) {
       LoginLog first, second;
       // The first conversation ends after the wrong PIN, as a service does after its wait.
       t.service.Then([&first](Conversation& c) {
         tolvane::_RUVO_COMMAND_DATA h{};
         c.ReadHeader(h);
         c.Word(tolvane::STATUS_PIN_REQUIRED);
         tolvane::_STATUS_HEADER th{};
         std::string pin;
         c.ReadPinTransfer(th, pin);
         first.pins.push_back(pin);
         c.Word(tolvane::STATUS_WRONG_PIN);
         c.Word(2);
       });
       EXPECT_EQ(t.Login(t.a, "1111"), CKR_PIN_INCORRECT);
       // Makes sure that the service's end is gone before the next login. The module then surely
       // finds a dead connection and has to open a new one instead of sending the PIN into the old
       // one.
       ASSERT_TRUE(t.service.WaitCompleted(1));
       t.service.Then(LoginConversation(second, {tolvane::STATUS_ACCEPTED}));
       EXPECT_EQ(t.Login(t.a, "1234"), CKR_OK);
       EXPECT_EQ(second.pins, std::vector<std::string>{"1234"});
     }},
    {"the service ends a login before asking for the PIN: the next login on the session starts afresh",
     [](UnhappyCase& t) {
       LoginLog log;
       t.service.Then(LoginEndsBeforePin());
       // No PIN was asked for, so the answer is a general failure and not a PIN error. The broken
       // connection must not be kept for the next attempt either.
       EXPECT_EQ(t.Login(t.a, "1234"), CKR_FUNCTION_FAILED);
       t.service.Then(LoginConversation(log, {tolvane::STATUS_ACCEPTED}));
       EXPECT_EQ(t.Login(t.a, "1234"), CKR_OK);
       EXPECT_EQ(log.pins, std::vector<std::string>{"1234"});
     }},
    {"PINs of 17 and 20 bytes are refused with nothing sent; 16 bytes go whole; the session still logs in",
     [](UnhappyCase& t) {
       EXPECT_EQ(t.Login(t.a, std::string(17, '7')), CKR_PIN_LEN_RANGE);
       EXPECT_EQ(t.Login(t.a, std::string(20, '7')), CKR_PIN_LEN_RANGE);
       // The length is checked before the module connects, so neither refused PIN costs the card a
       // try.
       EXPECT_EQ(t.service.Connections(), 0u);
       LoginLog log;
       t.service.Then(LoginConversation(log, {tolvane::STATUS_ACCEPTED}));
       EXPECT_EQ(t.Login(t.a, "0123456789abcdef"), CKR_OK);
       EXPECT_EQ(log.pins, std::vector<std::string>{"0123456789abcdef"});
       // The longest PIN allowed is cached whole, and a later signature can send all 16 bytes.
       EXPECT_EQ(cryptokiMain.pin.Length(), 16u);
     }},
    {"the card's count sets the token's warnings and a successful login clears them",
     [](UnhappyCase& t) {
       const std::pair<uint32_t, CK_FLAGS> answers[] = {
           {2, CKF_USER_PIN_COUNT_LOW}, {1, CKF_USER_PIN_FINAL_TRY}, {0, CKF_USER_PIN_LOCKED}};
       for (const auto& [tries, flag] : answers) {
         // The init-capture gives the script its own copy of the count: C++17 does not let a
         // lambda capture a structured binding by name.
         t.service.Then([tries = tries](Conversation& c) {
           tolvane::_RUVO_COMMAND_DATA h{};
           c.ReadHeader(h);
           c.Word(tolvane::STATUS_PIN_REQUIRED);
           // The header of 8 bytes and the four digits of "1111".
           c.ReadBytes(8 + 4);
           c.Word(tolvane::STATUS_WRONG_PIN);
           c.Word(tries);
           // Stays on the connection until the module closes it, so the exchange counts as kept
           // and C_Logout below has something to end.
           c.PeerClosed();
         });
         // Even with no tries left, a wrong PIN is reported as incorrect, and only the token flag
         // says locked. The login itself answers CKR_PIN_LOCKED when the service sends
         // STATUS_PIN_BLOCKED, as the last step shows.
         EXPECT_EQ(t.Login(t.a, "1111"), CKR_PIN_INCORRECT);
         EXPECT_EQ(t.TokenFlags(), flag) << tries;
         C_Logout(t.a);  // ends the kept exchange
       }
       t.service.Then([](Conversation& c) {
         tolvane::_RUVO_COMMAND_DATA h{};
         c.ReadHeader(h);
         c.Word(tolvane::STATUS_PIN_REQUIRED);
         c.ReadBytes(8 + 4);
         c.Word(tolvane::STATUS_PIN_BLOCKED);
       });
       EXPECT_EQ(t.Login(t.a, "1111"), CKR_PIN_LOCKED);
       EXPECT_EQ(t.TokenFlags(), CK_FLAGS(CKF_USER_PIN_LOCKED));
       t.LogIn(t.a);
       EXPECT_EQ(t.TokenFlags(), 0u);
     }},
    {"logged out on another session between C_SignInit and C_Sign: no PIN reaches the card",
     [](UnhappyCase& t) {
       t.LogIn(t.a);
       EXPECT_EQ(t.Search(t.a), CKR_OK);
       CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
       ASSERT_EQ(C_SignInit(t.a, &m, UnhappyCase::kAuthKey), CKR_OK);
       // C_SignInit has already passed its login check on `a`. The logout on `b` ends the login
       // for both sessions, so C_Sign must check again before it opens a connection.
       EXPECT_EQ(C_Logout(t.b), CKR_OK);
       const size_t before = t.service.Connections();
       std::vector<uint8_t> data(51, 1), sig(256);
       CK_ULONG n = sig.size();
       EXPECT_EQ(C_Sign(t.a, data.data(), data.size(), sig.data(), &n), CKR_USER_NOT_LOGGED_IN);
       EXPECT_EQ(t.service.Connections(), before) << "the service heard nothing";
       // Being logged out ends the pending operation too. It does not wait for a new login.
       EXPECT_EQ(C_SignFinal(t.a, sig.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
     }},
    {"logged out while the service waits for the card: the module gives up instead of sending an empty PIN",
     [](UnhappyCase& t) {
       t.LogIn(t.a);
       EXPECT_EQ(t.Search(t.a), CKR_OK);
       SignLog log;
       // Starts as an error, so a logout that was never reached cannot pass for a successful one.
       CK_RV logout = CKR_GENERAL_ERROR;
       // The module lock is free meanwhile: another thread's C_Logout goes through.
       t.service.Then(SignConversation(log, tolvane::STATUS_CONFIRM_REQUIRED, 256, [&] { logout = C_Logout(t.b); }));
       // The login was valid when the request went out and was gone when the PIN was wanted. The
       // module reads the cached PIN only at that moment, finds none and gives up.
       EXPECT_EQ(t.Sign(t.a), CKR_USER_NOT_LOGGED_IN);
       ASSERT_TRUE(t.service.WaitCompleted(3));
       EXPECT_EQ(logout, CKR_OK);
       EXPECT_FALSE(log.pinSent);
       EXPECT_TRUE(log.gaveUp);
     }},
    {"the card refuses the cached PIN during a signature: the cache is wiped, the login ends, nothing more is sent",
     [](UnhappyCase& t) {
       t.LogIn(t.a);
       EXPECT_EQ(t.Search(t.a), CKR_OK);
       SignLog log;
       t.service.Then(SignConversation(log, tolvane::STATUS_WRONG_PIN, 256, nullptr, 1));
       // The caller gave no PIN in this call, so a refused one appears as a failed function. The
       // reason can be read from the token's flags.
       EXPECT_EQ(t.Sign(t.a), CKR_FUNCTION_FAILED);
       EXPECT_EQ(log.pin, "1234");
       EXPECT_TRUE(cryptokiMain.pin.Wiped());
       EXPECT_EQ(t.TokenFlags(), CK_FLAGS(CKF_USER_PIN_FINAL_TRY));
       CK_SESSION_INFO si{};
       // Read through the session that did not sign, which shows that the login ended for the
       // whole token.
       C_GetSessionInfo(t.b, &si);
       EXPECT_EQ(si.state, CKS_RO_PUBLIC_SESSION);
       const size_t before = t.service.Connections();
       // With the cache wiped this attempt stops before any connection is made. Sending the
       // refused PIN again would use up the last try.
       EXPECT_EQ(t.Sign(t.a), CKR_USER_NOT_LOGGED_IN);
       EXPECT_EQ(t.service.Connections(), before);
       t.LogIn(t.a);
       EXPECT_EQ(t.TokenFlags(), 0u);
     }},
    {"the card reports the PIN blocked during a signature: locked, the cache is wiped",
     [](UnhappyCase& t) {
       t.LogIn(t.a);
       EXPECT_EQ(t.Search(t.a), CKR_OK);
       SignLog log;
       t.service.Then(SignConversation(log, tolvane::STATUS_PIN_BLOCKED));
       EXPECT_EQ(t.Sign(t.a), CKR_FUNCTION_FAILED);
       EXPECT_TRUE(cryptokiMain.pin.Wiped());
       EXPECT_EQ(t.TokenFlags(), CK_FLAGS(CKF_USER_PIN_LOCKED));
     }},
    {"closing the last session wipes the cached PIN; closing one of two keeps it",
     [](UnhappyCase& t) {
       t.LogIn(t.a);
       // One session remains, so the login and its 4-byte PIN stay. Only the close of `a`, then
       // the last session, wipes them.
       EXPECT_EQ(C_CloseSession(t.b), CKR_OK);
       EXPECT_EQ(cryptokiMain.pin.Length(), 4u);
       EXPECT_EQ(C_CloseSession(t.a), CKR_OK);
       EXPECT_TRUE(cryptokiMain.pin.Wiped());
       EXPECT_FALSE(cryptokiMain.loggedIn);
     }},
    {"mechanisms the module does not perform are refused before the service hears of them",
     [](UnhappyCase& t) {
       t.LogIn(t.a);
       EXPECT_EQ(t.Search(t.a), CKR_OK);
       const size_t before = t.service.Connections();
       for (CK_MECHANISM_TYPE type : {CKM_RSA_PKCS_PSS, CKM_SHA256_RSA_PKCS_PSS, CKM_RSA_X_509, CKM_MD5_RSA_PKCS,
                                      CKM_ECDSA, CKM_SHA256_HMAC}) {
         // The refusal comes while the operation is being set up, so the connection count taken
         // before the loop must still hold after all six mechanisms.
         EXPECT_EQ(t.Sign(t.a, type), CKR_MECHANISM_INVALID) << type;
       }
       EXPECT_EQ(t.service.Connections(), before);
     }},
    {"a buffer too small reports the modulus length and keeps the operation; the retry signs once",
     [](UnhappyCase& t) {
       t.LogIn(t.a);
       EXPECT_EQ(t.Search(t.a), CKR_OK);
       SignLog log;
       t.service.Then(SignConversation(log, tolvane::STATUS_CONFIRM_REQUIRED));
       CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
       ASSERT_EQ(C_SignInit(t.a, &m, UnhappyCase::kAuthKey), CKR_OK);
       const size_t before = t.service.Connections();
       std::vector<uint8_t> data(100, 3), sig(256);
       CK_ULONG n = 10;
       EXPECT_EQ(C_Sign(t.a, data.data(), data.size(), sig.data(), &n), CKR_BUFFER_TOO_SMALL);
       EXPECT_EQ(n, 256u);
       EXPECT_EQ(t.service.Connections(), before);
       // n now holds the 256 reported by the refused call. The data is passed again as for a first
       // call, and the retry must complete the same operation with one connection.
       EXPECT_EQ(C_Sign(t.a, data.data(), data.size(), sig.data(), &n), CKR_OK);
       EXPECT_EQ(n, 256u);
       EXPECT_EQ(sig, std::vector<uint8_t>(256, 0x5A));
       EXPECT_EQ(t.service.Connections(), before + 1);
       // What reaches the service is the DigestInfo, a 19-byte prefix and the 32-byte SHA-256
       // hash, and not the 100 bytes of data.
       EXPECT_EQ(log.data.size(), 19u + 32u) << "the data went once, hashed";
     }},
    {"slots with a token: listed only when the probe finds the service",
     [](UnhappyCase& t) {
       CK_SLOT_ID slot = 0;
       CK_ULONG n = 1;
       EXPECT_EQ(C_GetSlotList(CK_TRUE, &slot, &n), CKR_OK);
       EXPECT_EQ(n, 1u);
       EXPECT_EQ(slot, kSlotId);
       t.service.SetDown(true);
       slot = 0;
       // n goes in as the room in the list and comes out as the number of slots found, so it is
       // set again before each call.
       n = 1;
       EXPECT_EQ(C_GetSlotList(CK_TRUE, &slot, &n), CKR_OK);
       EXPECT_EQ(n, 0u);
       EXPECT_EQ(slot, 0u);
       CK_SLOT_INFO si{};
       // The slot itself exists without the service. The call still succeeds and only the token is
       // reported as absent.
       EXPECT_EQ(C_GetSlotInfo(kSlotId, &si), CKR_OK);
       EXPECT_FALSE(si.flags & CKF_TOKEN_PRESENT);
     }},
    {"a second C_Initialize answers CKR_CRYPTOKI_ALREADY_INITIALIZED and leaves sessions and login alone",
     [](UnhappyCase& t) {
       t.LogIn(t.a);
       // The null argument plays no part: the module answers that it is already initialised and
       // keeps the locking chosen in the first call.
       EXPECT_EQ(C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
       CK_SESSION_INFO si{};
       EXPECT_EQ(C_GetSessionInfo(t.b, &si), CKR_OK);
       EXPECT_EQ(si.state, CKS_RO_USER_FUNCTIONS);
       EXPECT_EQ(cryptokiMain.pin.Length(), 4u);
     }},
};

}  // namespace

TEST(Pkcs11UnhappyPaths, EachCaseAnswersPromptlyAndLeavesTheModuleSound) {
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    // Created before the UnhappyCase and so destroyed after it, which puts the C_Finalize in that
    // destructor under the time limit as well.
    Watchdog watchdog(k.what, 60);
    UnhappyCase t;
    ASSERT_TRUE(t.initialized);
    k.run(t);
  }
}
