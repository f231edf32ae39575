// SPDX-License-Identifier: LGPL-2.1-or-later
// C_OpenSession, C_CloseSession, C_CloseAllSessions, C_GetSessionInfo, C_Login, C_Logout.
#include "LocalLink.h"
#include "MessageCodes.h"
#include "ResultCodes.h"
#include "api/pk11_globaldata.h"
#include "frame/RuvoPKCS11_EntryFrame.h"
#include "frame/RuvoPKCS11_Mutex.h"
#include "link/RuvoPKCS11_ExchangesUnderWay.h"
#include "link/RuvoPKCS11_LoginExchange.h"
#include "link/RuvoPKCS11_ServiceConnection.h"
#include "token/RuvoPKCS11_Sessions.h"
#include "token/RuvoPKCS11_TokenFlags.h"

namespace {

// What the service's answer does to the module's state, with the lock held again.
CK_RV ApplyLoginOutcome(SESSION* session, LoginOutcome& outcome, CK_UTF8CHAR_PTR pPin,
                        CK_ULONG ulPinLen) {
  switch (outcome.verdict) {
    case LoginVerdict::Accepted:
      NoteCardAcceptedPin();
      // Closed meanwhile (by another thread): no session is left to log in.
      if (session == nullptr) return CKR_SESSION_CLOSED;
      if (!cryptokiMain.pin.Store(pPin, ulPinLen)) return CKR_HOST_MEMORY;
      cryptokiMain.loggedIn = true;
      SetOpenSessionsState(CKS_RO_USER_FUNCTIONS);
      return CKR_OK;
    case LoginVerdict::WrongPin:
      NoteCardRefusedPin(outcome.triesLeft, outcome.triesKnown);
      // The service waits on this connection for the next PIN, as long as the session is
      // the one that started the exchange, and no other exchange has started meanwhile: that
      // one waits at the service for the card this connection holds, so the connection is
      // ended instead (the next C_Login of the session opens a new one).
      if (session && outcome.triesKnown && ExchangesUnderWay() == 0) {
        session->loginLink = std::move(outcome.link);
      }
      return outcome.triesKnown ? CKR_PIN_INCORRECT : CKR_FUNCTION_FAILED;
    case LoginVerdict::Blocked:
      NoteCardBlockedPin();
      return CKR_PIN_LOCKED;
    case LoginVerdict::Failed:
    default:
      return CKR_FUNCTION_FAILED;
  }
}

CK_RV Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
            CK_ULONG ulPinLen) {
  SESSION* session = nullptr;
  CK_RV rv = GetSession(hSession, &session);
  if (rv != CKR_OK) return rv;
  if (cryptokiMain.loggedIn) return CKR_USER_ALREADY_LOGGED_IN;
  ClearCachedPin();
  if (userType != CKU_USER) return CKR_USER_TYPE_INVALID;
  if (pPin == nullptr) return CKR_ARGUMENTS_BAD;
  // The service's PIN transfer carries at most 16 bytes: a longer PIN is refused here,
  // before anything is sent, and the session stays as it was.
  if (ulPinLen > tolvane::kMaxPinLength) return CKR_PIN_LEN_RANGE;
  if (session->busy) return CKR_OPERATION_ACTIVE;

  // Any other session's kept exchange ends first: its worker holds the card.
  EndKeptLogins(session);
  ServiceLink kept = std::move(session->loginLink);
  const uint64_t serial = session->serial;
  const uint64_t epoch = ModuleEpoch();
  session->busy = true;
  LoginOutcome outcome;
  {
    ExchangeUnderWay underWay;
    // The service may ask the card, show a warning and wait for it: no lock meanwhile.
    ModuleLockReleased unlocked;
    // Caught here, so that the session is never left busy.
    try {
      outcome = RunLoginExchange(std::move(kept), pPin, ulPinLen);
    } catch (...) {
      outcome = LoginOutcome();
    }
  }
  // A connection nobody keeps is ended so that the service's worker lets the card go.
  // An application that finalised the module meanwhile gets nothing written into it.
  if (!SameModuleState(epoch)) {
    GiveUpExchange(outcome.link);
    return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  SESSION* same = nullptr;
  if (GetSession(hSession, &same) != CKR_OK || same->serial != serial) same = nullptr;
  if (same) same->busy = false;
  rv = ApplyLoginOutcome(same, outcome, pPin, ulPinLen);
  GiveUpExchange(outcome.link);
  return rv;
}

}  // namespace

CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                    CK_SESSION_HANDLE_PTR phSession) {
  return RunEntryPoint("C_OpenSession", [&]() -> CK_RV {
    if (slotID != kSlotId) return CKR_SLOT_ID_INVALID;
    if (phSession == nullptr) return CKR_ARGUMENTS_BAD;
    if (!(flags & CKF_SERIAL_SESSION)) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    if (flags & CKF_RW_SESSION) return CKR_TOKEN_WRITE_PROTECTED;
    CK_STATE state = cryptokiMain.loggedIn ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
    return GenerateSession(slotID, state, pApplication, Notify, phSession);
  });
}

CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
  return RunEntryPoint("C_CloseSession", [&]() -> CK_RV {
    SESSION* session = nullptr;
    if (GetSession(hSession, &session) != CKR_OK) return CKR_SESSION_HANDLE_INVALID;
    // The last session's close is the standard's logout: the cached PIN goes too.
    if (!AnyOtherSessionOpen(*session)) EndLogin();
    ClearSession(*session);
    --cryptokiMain.slot.sessionCount;
    return CKR_OK;
  });
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
  return RunEntryPoint("C_CloseAllSessions", [&]() -> CK_RV {
    if (slotID != kSlotId) return CKR_SLOT_ID_INVALID;
    // Clearing a record tells a service that waits for a PIN on its kept connection that we
    // give up.
    for (auto& s : cryptokiMain.slot.sessions) ClearSession(*s);
    cryptokiMain.slot.sessionCount = 0;
    EndLogin();
    return CKR_OK;
  });
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  return RunEntryPoint("C_GetSessionInfo", [&]() -> CK_RV {
    SESSION* session = nullptr;
    CK_RV rv = GetSession(hSession, &session);
    if (rv != CKR_OK) return rv;
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    pInfo->slotID = kSlotId;
    pInfo->state = session->state;
    pInfo->flags = CKF_SERIAL_SESSION;
    pInfo->ulDeviceError = session->deviceError;
    return CKR_OK;
  });
}

CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
              CK_ULONG ulPinLen) {
  return RunEntryPoint("C_Login", [&]() -> CK_RV { return Login(hSession, userType, pPin, ulPinLen); });
}

CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
  return RunEntryPoint("C_Logout", [&]() -> CK_RV {
    // A handle that names no open session changes nothing: wiping the PIN of a login that
    // goes on would leave sessions that are logged in but can neither sign nor log in again.
    SESSION* session = nullptr;
    CK_RV rv = GetSession(hSession, &session);
    if (rv != CKR_OK) return rv;
    // A login still waiting for another PIN ends with the logout.
    EndKeptLogins(nullptr);
    const bool wasLoggedIn = cryptokiMain.loggedIn;
    EndLogin();
    return wasLoggedIn ? CKR_OK : CKR_USER_NOT_LOGGED_IN;
  });
}
