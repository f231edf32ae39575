// C_SignInit, C_SignUpdate, C_SignFinal, C_Sign.
#include <vector>

#include "ByteWriter.h"
#include "MessageCodes.h"
#include "ResultCodes.h"
#include "RuvoPKCS11_Attributes.h"
#include "RuvoPKCS11_EntryFrame.h"
#include "RuvoPKCS11_KeyObjects.h"
#include "RuvoPKCS11_LabelWidening.h"
#include "RuvoPKCS11_ServiceConnection.h"
#include "RuvoPKCS11_Sessions.h"
#include "UniqueFd.h"
#include "pk11_globaldata.h"

namespace {

void EndSignature(SESSION& s) {
  s.signActive = false;
  s.keyLabel.clear();
  s.signData.clear();
}

CK_RV StartSignature(SESSION& s, CK_OBJECT_HANDLE hKey) {
  OBJECT_INFO* key = GetTokenObject(cryptokiMain.slot, hKey);
  if (key == nullptr) return CKR_KEY_HANDLE_INVALID;
  CK_BBOOL canSign = CK_FALSE;
  uint8_t label[KEY_LABEL_BUFFER_SIZE] = {};
  CK_ATTRIBUTE wanted[] = {
      {CKA_SIGN, &canSign, sizeof(canSign)},
      {CKA_LABEL, label, sizeof(label)},
      {CKA_MODULUS, nullptr, 0},
  };
  CK_RV rv = GetTemplateValues(key->attributes, wanted, 3);
  if (rv != CKR_OK) return rv;
  s.keyLabel.assign(label, label + wanted[1].ulValueLen);
  s.signatureLength = wanted[2].ulValueLen;
  return CKR_OK;
}

// Header {0xF2, 0xFE, 2 x label bytes, data bytes}, the label widened to UTF-16LE, the data.
bool SendSignatureRequest(int socket, const SESSION& s) {
  std::vector<char16_t> units(s.keyLabel.size(), 0);
  mbsto16cs(units.data(), reinterpret_cast<const char*>(s.keyLabel.data()), s.keyLabel.size());
  tolvane::ByteWriter label(units.size() * 2);
  for (char16_t u : units) label.U8(uint8_t(u & 0xFF)).U8(uint8_t(u >> 8));
  return SendRequest(socket, tolvane::CMD_SIGN, tolvane::PIN_FROM_CLIENT, label.Data().data(),
                     uint32_t(label.Size()), s.signData.data(), uint32_t(s.signData.size()));
}

CK_RV ReadFinalReply(int socket, const SESSION& s, CK_BYTE_PTR pSignature,
                     CK_ULONG_PTR pulSignatureLen) {
  tolvane::_STATUS_HEADER header{};
  if (!ReceiveStatusHeader(socket, header)) return CKR_FUNCTION_FAILED;
  if (header.status == 0 && header.length == s.signatureLength) {
    if (ReceiveFromSecureSocket(pSignature, header.length, socket) != CKR_OK) {
      return CKR_FUNCTION_FAILED;
    }
    *pulSignatureLen = header.length;
    return CKR_OK;
  }
  if (header.length == tolvane::ERROR_REPLY_LENGTH && header.status != 0) {
    if (header.status == tolvane::RESULT_CANCELLED) return CKR_FUNCTION_CANCELED;
    // The service's own code, passed on unchanged.
    return CK_RV(header.status);
  }
  return CKR_FUNCTION_FAILED;
}

CK_RV SignWithService(const SESSION& s, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  int raw = -1;
  if (GetSecureSocket(&raw) != CKR_OK) return CKR_FUNCTION_FAILED;
  tolvane::UniqueFd socket(raw);
  if (!SendSignatureRequest(socket.Get(), s)) return CKR_FUNCTION_FAILED;
  uint32_t word = 0;
  if (!ReceiveWord(socket.Get(), word) || word != tolvane::STATUS_PIN_REQUIRED) {
    return CKR_FUNCTION_FAILED;
  }
  if (!SendStatus(socket.Get(), 0, cryptokiMain.pin, uint32_t(cryptokiMain.pinLength))) {
    return CKR_FUNCTION_FAILED;
  }
  if (!ReceiveWord(socket.Get(), word)) return CKR_FUNCTION_FAILED;
  if (word == tolvane::RESULT_CANCELLED) return CKR_FUNCTION_CANCELED;
  if (word != tolvane::STATUS_CONFIRM_REQUIRED && word != tolvane::STATUS_ACCEPTED) {
    return CKR_FUNCTION_FAILED;
  }
  return ReadFinalReply(socket.Get(), s, pSignature, pulSignatureLen);
}

CK_RV SignUpdate(SESSION& s, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  if (!s.signActive) return CKR_OPERATION_NOT_INITIALIZED;
  if (pPart == nullptr && ulPartLen != 0) return CKR_ARGUMENTS_BAD;
  // C_Sign's second call (with the buffer) brings the same data again.
  if (s.singlePart && !s.signData.empty()) return CKR_OK;
  if (ulPartLen) s.signData.insert(s.signData.end(), pPart, pPart + ulPartLen);
  return CKR_OK;
}

CK_RV SignFinal(SESSION& s, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  if (!s.signActive) {
    s.signData.clear();
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  if (pulSignatureLen == nullptr) return CKR_ARGUMENTS_BAD;
  if (pSignature == nullptr) {
    *pulSignatureLen = s.signatureLength;
    return CKR_OK;
  }
  if (*pulSignatureLen < s.signatureLength) return CKR_BUFFER_TOO_SMALL;
  CK_RV rv = SignWithService(s, pSignature, pulSignatureLen);
  // The operation is over whatever the result.
  EndSignature(s);
  return rv;
}

}  // namespace

CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE hKey) {
  return RunEntryPoint("C_SignInit", [&]() -> CK_RV {
    SESSION* s = nullptr;
    CK_RV rv = GetSession(hSession, &s);
    if (rv != CKR_OK) return rv;
    if (s->signActive) return CKR_OPERATION_ACTIVE;
    // Without a cached PIN the card would be sent an empty PIN, which it counts as a wrong
    // one: three such signatures block it. Ask for a login instead, before the service hears
    // anything.
    if (cryptokiMain.pinLength == 0) return CKR_USER_NOT_LOGGED_IN;
    // Active from here on, also when the key turns out unusable: C_SignFinal ends it.
    s->signActive = true;
    s->singlePart = false;
    s->keyLabel.clear();
    s->signData.clear();
    return StartSignature(*s, hKey);
  });
}

CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return RunEntryPoint("C_SignUpdate", [&]() -> CK_RV {
    SESSION* s = nullptr;
    CK_RV rv = GetSession(hSession, &s);
    if (rv != CKR_OK) return rv;
    return SignUpdate(*s, pPart, ulPartLen);
  });
}

CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  return RunEntryPoint("C_SignFinal", [&]() -> CK_RV {
    SESSION* s = nullptr;
    CK_RV rv = GetSession(hSession, &s);
    if (rv != CKR_OK) return rv;
    return SignFinal(*s, pSignature, pulSignatureLen);
  });
}

CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
             CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  TraceLine("C_Sign");
  // The session list can grow under another thread's C_OpenSession: look it up under the
  // module lock (before C_Initialize there are no sessions to find).
  CK_RV rv;
  if (cryptokiMain.initialized) {
    LockModule();
    SESSION* s = nullptr;
    rv = GetSession(hSession, &s);
    if (rv == CKR_OK) s->singlePart = true;
    UnlockModule();
  } else {
    rv = CKR_SESSION_HANDLE_INVALID;
  }
  if (rv != CKR_OK) return rv;
  rv = C_SignUpdate(hSession, pData, ulDataLen);
  if (rv != CKR_OK) return rv;
  return C_SignFinal(hSession, pSignature, pulSignatureLen);
}
