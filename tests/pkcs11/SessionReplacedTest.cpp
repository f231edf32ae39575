// SPDX-License-Identifier: LGPL-2.1-or-later
// A login or a signature lets go of the module lock while the service waits on a person;
// meanwhile another thread closes its session (or all of them, or finalises and initialises
// the module) and opens a new session, which gets the same handle. When the exchange comes
// back, its outcome must not be applied to that new session.
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "InMemoryService.h"
#include "ModuleFixture.h"
#include "ResultCodes.h"
#include "ServiceScripts.h"

using namespace pkcs11test;

namespace {

constexpr CK_OBJECT_HANDLE kAuthKey = 2;  // RSA 2048, "CertAutenticacion"

CK_C_INITIALIZE_ARGS OsLocking() {
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  return args;
}

// How another thread takes the session away while its exchange waits.
struct Replacement {
  const char* what;
  std::function<void(CK_SESSION_HANDLE)> run;
  bool loginSurvives;  // another session keeps the module logged in
  bool objectsSurvive;
  CK_RV acceptedLoginGets;  // what the waiting C_Login returns: PIN accepted,
  CK_RV refusedLoginGets;   // PIN refused with tries left
  CK_RV signGets;           // what the waiting C_SignFinal returns on a signature made
};

const Replacement kReplacements[] = {
    {"session closed", [](CK_SESSION_HANDLE h) { EXPECT_EQ(C_CloseSession(h), CKR_OK); }, true, true,
     CKR_SESSION_CLOSED, CKR_PIN_INCORRECT, CKR_OK},
    {"all sessions closed", [](CK_SESSION_HANDLE) { EXPECT_EQ(C_CloseAllSessions(kSlotId), CKR_OK); },
     false, true, CKR_SESSION_CLOSED, CKR_PIN_INCORRECT, CKR_OK},
    {"module finalised and initialised again",
     [](CK_SESSION_HANDLE) {
       EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
       CK_C_INITIALIZE_ARGS args = OsLocking();
       EXPECT_EQ(C_Initialize(&args), CKR_OK);
     },
     false, false, CKR_CRYPTOKI_NOT_INITIALIZED, CKR_CRYPTOKI_NOT_INITIALIZED, CKR_CRYPTOKI_NOT_INITIALIZED},
};

// Each case starts on a freshly initialised module with a service of its own.
class SessionReplaced : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Initialize(), CKR_OK); }
  void TearDown() override { C_Finalize(nullptr); }

  static CK_RV Initialize() {
    CK_C_INITIALIZE_ARGS args = OsLocking();
    return C_Initialize(&args);
  }
  // Ends a case: every connection of the module is closed, so the service's conversations end.
  static void StartAfresh() {
    C_Finalize(nullptr);
    ASSERT_EQ(Initialize(), CKR_OK);
  }

  static CK_SESSION_HANDLE Open() {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(C_OpenSession(kSlotId, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
    return h;
  }
  static CK_RV Login(CK_SESSION_HANDLE h) {
    CK_UTF8CHAR pin[] = "1234";
    return C_Login(h, CKU_USER, pin, 4);
  }
  static CK_STATE State(CK_SESSION_HANDLE h) {
    CK_SESSION_INFO si{};
    EXPECT_EQ(C_GetSessionInfo(h, &si), CKR_OK);
    return si.state;
  }
  static void LogInAndFindKeys(InMemoryService& service, CK_SESSION_HANDLE h) {
    service.Then(AcceptLogin("1234"));
    ASSERT_EQ(Login(h), CKR_OK);
    service.Then(ServeList(TwoCertificateList()));
    ASSERT_EQ(C_FindObjectsInit(h, nullptr, 0), CKR_OK);
    ASSERT_EQ(C_FindObjectsFinal(h), CKR_OK);
  }
  // Closes the session and opens a new one on another thread's behalf: the new one must get
  // the same handle, or the case proves nothing.
  static CK_SESSION_HANDLE Replace(const Replacement& r, CK_SESSION_HANDLE h) {
    r.run(h);
    const CK_SESSION_HANDLE reopened = Open();
    EXPECT_EQ(reopened, h) << "the record is reused";
    return reopened;
  }
};

}  // namespace

// The service answers the PIN only once the session has been replaced: accepted, or wrong
// with tries left (after which the service would wait on that connection for the next PIN).
TEST_F(SessionReplaced, LoginOutcomeIsNotAppliedToTheNewSessionOfTheSameHandle) {
  for (const Replacement& r : kReplacements) {
    for (const bool accepted : {true, false}) {
      SCOPED_TRACE(std::string(r.what) + (accepted ? ", PIN accepted" : ", PIN refused"));
      InMemoryService service;
      Watchdog watchdog(r.what, 60);
      // The waiting session is the first record: every replacement frees it.
      const CK_SESSION_HANDLE waiting = Open(), keeper = Open();
      Gate dialog;
      bool connectionEnded = false;
      service.Then([&dialog, &connectionEnded, accepted](Conversation& c) {
        tolvane::_RUVO_COMMAND_DATA h{};
        c.ReadHeader(h);
        c.Word(tolvane::STATUS_PIN_REQUIRED);
        tolvane::_STATUS_HEADER t{};
        std::string pin;
        c.ReadPinTransfer(t, pin);
        dialog.Wait();
        if (accepted) {
          c.Word(tolvane::STATUS_ACCEPTED);
        } else {
          c.Word(tolvane::STATUS_WRONG_PIN);
          c.Word(2);
        }
        // A connection that nobody keeps is ended, so that the service lets the card go.
        std::vector<uint8_t> rest;
        connectionEnded = c.ReadToEnd(rest);
      });
      auto login = std::async(std::launch::async, [&] { return Login(waiting); });
      ASSERT_TRUE(dialog.Reached());
      const CK_SESSION_HANDLE reopened = Replace(r, waiting);
      dialog.Open();
      EXPECT_EQ(login.get(), accepted ? r.acceptedLoginGets : r.refusedLoginGets);
      ASSERT_TRUE(service.WaitCompleted(1));
      EXPECT_TRUE(connectionEnded) << "the connection was kept for the new session";

      EXPECT_FALSE(cryptokiMain.loggedIn);
      EXPECT_TRUE(cryptokiMain.pin.Wiped());
      EXPECT_EQ(State(reopened), CKS_RO_PUBLIC_SESSION);
      EXPECT_FALSE(cryptokiMain.slot.sessions[reopened - 1]->loginLink.Valid());
      if (r.loginSurvives) {
        EXPECT_EQ(State(keeper), CKS_RO_PUBLIC_SESSION);
      }
      // The new session logs in on a connection of its own.
      service.Then(AcceptLogin("1234"));
      EXPECT_EQ(Login(reopened), CKR_OK);
      EXPECT_EQ(service.Connections(), 2u);
      EXPECT_EQ(State(reopened), CKS_RO_USER_FUNCTIONS);
      StartAfresh();
    }
  }
}

// The new session has a signature of its own under way when the old one's comes back.
TEST_F(SessionReplaced, SignFinalEndsNoSignatureOfTheNewSessionOfTheSameHandle) {
  for (const Replacement& r : kReplacements) {
    SCOPED_TRACE(r.what);
    InMemoryService service;
    Watchdog watchdog(r.what, 60);
    // The waiting session is the first record: every replacement frees it.
    const CK_SESSION_HANDLE waiting = Open(), keeper = Open();
    LogInAndFindKeys(service, keeper);
    Gate confirmation;
    service.Then(HeldSignature(confirmation));
    CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(C_SignInit(waiting, &rsa, kAuthKey), CKR_OK);
    CK_BYTE oldData[] = "the old session's data";
    ASSERT_EQ(C_SignUpdate(waiting, oldData, sizeof(oldData)), CKR_OK);
    std::vector<uint8_t> oldSignature(256);
    auto sign = std::async(std::launch::async, [&] {
      CK_ULONG n = oldSignature.size();
      return C_SignFinal(waiting, oldSignature.data(), &n);
    });
    ASSERT_TRUE(confirmation.Reached());

    const CK_SESSION_HANDLE reopened = Replace(r, waiting);
    if (!r.objectsSurvive) {
      LogInAndFindKeys(service, reopened);
    } else if (!r.loginSurvives) {
      service.Then(AcceptLogin("1234"));
      ASSERT_EQ(Login(reopened), CKR_OK);
    }
    ASSERT_EQ(C_SignInit(reopened, &rsa, kAuthKey), CKR_OK);
    CK_BYTE newData[] = "new data";
    ASSERT_EQ(C_SignUpdate(reopened, newData, sizeof(newData)), CKR_OK);

    confirmation.Open();
    EXPECT_EQ(sign.get(), r.signGets);
    if (r.signGets == CKR_OK) {
      EXPECT_EQ(oldSignature, std::vector<uint8_t>(256, 0x42));
    }

    // The new session's signature is still its own: whole, with its data, signed once.
    CK_ULONG n = 0;
    ASSERT_EQ(C_SignFinal(reopened, nullptr, &n), CKR_OK) << "the new session's operation was ended";
    EXPECT_EQ(n, 256u);
    std::vector<uint8_t> signedData;
    service.Then([&signedData](Conversation& c) {
      tolvane::_RUVO_COMMAND_DATA h{};
      c.ReadHeader(h);
      c.ReadBytes(h.labelLength);
      signedData = c.ReadBytes(h.dataLength);
      c.Word(tolvane::STATUS_PIN_REQUIRED);
      c.ReadBytes(8 + 4);
      c.Word(tolvane::STATUS_CONFIRM_REQUIRED);
      c.Reply(0, std::vector<uint8_t>(256, 0x24));
    });
    std::vector<uint8_t> newSignature(n);
    ASSERT_EQ(C_SignFinal(reopened, newSignature.data(), &n), CKR_OK);
    EXPECT_EQ(newSignature, std::vector<uint8_t>(256, 0x24));
    EXPECT_EQ(signedData, std::vector<uint8_t>(newData, newData + sizeof(newData)));
    StartAfresh();
  }
}
