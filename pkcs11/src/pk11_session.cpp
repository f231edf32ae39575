// C_OpenSession, C_CloseSession, C_CloseAllSessions, C_GetSessionInfo, C_Login, C_Logout.
#include <cstring>

#include "MessageCodes.h"
#include "ResultCodes.h"
#include "RuvoPKCS11_EntryFrame.h"
#include "RuvoPKCS11_ServiceConnection.h"
#include "RuvoPKCS11_Sessions.h"
#include "SocketIo.h"
#include "pk11_globaldata.h"

namespace {

bool AnyOtherSessionOpen(const SESSION& except) {
  for (const auto& s : cryptokiMain.slot.sessions) {
    if (s->inUse && s.get() != &except) return true;
  }
  return false;
}

// Opens the session's login connection and waits until the service asks for the PIN.
CK_RV StartLoginExchange(SESSION& session) {
  int raw = -1;
  if (GetSecureSocket(&raw) != CKR_OK) return CKR_FUNCTION_FAILED;
  // The session keeps the connection from here on, also after a failure below: after a
  // wrong PIN the service waits on it for the next one.
  session.socket.Reset(raw);
  if (!SendRequest(raw, tolvane::CMD_LOGIN, 0, nullptr, 0, nullptr, 0)) return CKR_FUNCTION_FAILED;
  uint32_t word = 0;
  if (!ReceiveWord(raw, word) || word != tolvane::STATUS_PIN_REQUIRED) return CKR_FUNCTION_FAILED;
  return CKR_OK;
}

CK_RV LoginAccepted(SESSION& session, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  std::memcpy(cryptokiMain.pin, pPin, ulPinLen);
  cryptokiMain.pinLength = ulPinLen;
  SendStatus(session.socket.Get(), 0, nullptr, 0);  // acknowledgement; its result is ignored
  session.socket.Reset();
  SetOpenSessionsState(CKS_RO_USER_FUNCTIONS);
  cryptokiMain.loggedIn = true;
  return CKR_OK;
}

CK_RV WrongPin(SESSION& session) {
  uint32_t triesLeft = 0;
  if (!ReceiveWord(session.socket.Get(), triesLeft)) return CKR_FUNCTION_FAILED;
  if (triesLeft == 1) cryptokiMain.slot.tokenFlags = CKF_USER_PIN_FINAL_TRY;
  if (triesLeft == 2) cryptokiMain.slot.tokenFlags = CKF_USER_PIN_COUNT_LOW;
  return CKR_PIN_INCORRECT;
}

CK_RV Login(SESSION& session, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  if (cryptokiMain.loggedIn) return CKR_USER_ALREADY_LOGGED_IN;
  ClearCachedPin();
  if (userType != CKU_USER) return CKR_USER_TYPE_INVALID;
  if (pPin == nullptr) return CKR_ARGUMENTS_BAD;
  // The PIN is kept for signatures in a 20-byte cache: a longer one could never be used.
  if (ulPinLen > PIN_CACHE_SIZE) return CKR_PIN_LEN_RANGE;
  if (!session.socket.Valid()) {
    CK_RV rv = StartLoginExchange(session);
    if (rv != CKR_OK) return rv;
  }
  if (!SendStatus(session.socket.Get(), 0, pPin, uint32_t(ulPinLen))) return CKR_FUNCTION_FAILED;
  uint32_t verdict = 0;
  if (!ReceiveWord(session.socket.Get(), verdict)) return CKR_FUNCTION_FAILED;
  switch (verdict) {
    case tolvane::STATUS_ACCEPTED:
      return LoginAccepted(session, pPin, ulPinLen);
    case tolvane::STATUS_WRONG_PIN:
      return WrongPin(session);
    case tolvane::STATUS_PIN_BLOCKED:
      return CKR_PIN_LOCKED;
    default:
      return CKR_FUNCTION_FAILED;
  }
}

}  // namespace

CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                    CK_SESSION_HANDLE_PTR phSession) {
  return RunEntryPoint("C_OpenSession", [&]() -> CK_RV {
    if (slotID != SLOT_ID) return CKR_SLOT_ID_INVALID;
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
    if (!AnyOtherSessionOpen(*session)) cryptokiMain.loggedIn = false;
    ClearSession(*session);
    --cryptokiMain.slot.sessionCount;
    return CKR_OK;
  });
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
  return RunEntryPoint("C_CloseAllSessions", [&]() -> CK_RV {
    if (slotID != SLOT_ID) return CKR_SLOT_ID_INVALID;
    for (auto& s : cryptokiMain.slot.sessions) {
      // Tell a service that waits for a PIN on a kept connection that we give up.
      if (s->socket.Valid()) SendStatus(s->socket.Get(), tolvane::RESULT_CANCELLED, nullptr, 0);
      ClearSession(*s);
    }
    cryptokiMain.slot.sessionCount = 0;
    cryptokiMain.loggedIn = false;
    return CKR_OK;
  });
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  return RunEntryPoint("C_GetSessionInfo", [&]() -> CK_RV {
    SESSION* session = nullptr;
    CK_RV rv = GetSession(hSession, &session);
    if (rv != CKR_OK) return rv;
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    pInfo->slotID = SLOT_ID;
    pInfo->state = session->state;
    pInfo->flags = CKF_SERIAL_SESSION;
    pInfo->ulDeviceError = session->deviceError;
    return CKR_OK;
  });
}

CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
              CK_ULONG ulPinLen) {
  return RunEntryPoint("C_Login", [&]() -> CK_RV {
    SESSION* session = nullptr;
    CK_RV rv = GetSession(hSession, &session);
    if (rv != CKR_OK) return rv;
    return Login(*session, userType, pPin, ulPinLen);
  });
}

CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
  return RunEntryPoint("C_Logout", [&]() -> CK_RV {
    ClearCachedPin();
    SESSION* session = nullptr;
    CK_RV rv = GetSession(hSession, &session);
    if (rv != CKR_OK) return rv;
    const bool wasLoggedIn = cryptokiMain.loggedIn;
    SetOpenSessionsState(CKS_RO_PUBLIC_SESSION);
    cryptokiMain.loggedIn = false;
    return wasLoggedIn ? CKR_OK : CKR_USER_NOT_LOGGED_IN;
  });
}
