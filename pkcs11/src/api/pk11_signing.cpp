// SPDX-License-Identifier: LGPL-2.1-or-later
// C_SignInit, C_SignUpdate, C_SignFinal, C_Sign.
#include <cstring>
#include <utility>
#include <vector>

#include "api/pk11_globaldata.h"
#include "frame/RuvoPKCS11_EntryFrame.h"
#include "frame/RuvoPKCS11_Mutex.h"
#include "link/RuvoPKCS11_ExchangesUnderWay.h"
#include "link/RuvoPKCS11_SignatureExchange.h"
#include "token/RuvoPKCS11_Attributes.h"
#include "token/RuvoPKCS11_KeyObjects.h"
#include "token/RuvoPKCS11_Mechanisms.h"
#include "token/RuvoPKCS11_Sessions.h"
#include "token/RuvoPKCS11_TokenFlags.h"

namespace {

// CKA_LABEL is read into a buffer of this size when a signature starts.
constexpr size_t kKeyLabelBufferSize = 260;

void EndSignature(SESSION& s) {
  s.signActive = false;
  s.keyLabel.clear();
  s.signData.clear();
  s.digest.Reset();
}

// Only a mechanism the module really performs is taken; none of them has a parameter.
CK_RV CheckMechanism(CK_MECHANISM_PTR pMechanism, const SIGN_MECHANISM*& mechanism) {
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  mechanism = FindSignMechanism(pMechanism->mechanism);
  if (mechanism == nullptr) return CKR_MECHANISM_INVALID;
  if (pMechanism->ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
  return CKR_OK;
}

CK_RV StartSignature(SESSION& s, const SIGN_MECHANISM& mechanism, CK_OBJECT_HANDLE hKey) {
  OBJECT_INFO* key = GetTokenObject(cryptokiMain.slot, hKey);
  if (key == nullptr) return CKR_KEY_HANDLE_INVALID;
  CK_BBOOL canSign = CK_FALSE;
  uint8_t label[kKeyLabelBufferSize] = {};
  CK_ATTRIBUTE wanted[] = {
      {CKA_SIGN, &canSign, sizeof(canSign)},
      {CKA_LABEL, label, sizeof(label)},
      {CKA_MODULUS, nullptr, 0},
  };
  CK_RV rv = GetTemplateValues(key->attributes, wanted, 3);
  if (rv != CKR_OK) return rv;
  if (mechanism.digestName != nullptr && !s.digest.Start(mechanism)) return CKR_FUNCTION_FAILED;
  s.mechanism = mechanism.type;
  s.keyLabel.assign(label, label + wanted[1].ulValueLen);
  s.signatureLength = wanted[2].ulValueLen;
  return CKR_OK;
}

CK_RV SignUpdate(SESSION& s, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  if (!s.signActive) return CKR_OPERATION_NOT_INITIALIZED;
  if (s.busy) return CKR_OPERATION_ACTIVE;
  if (pPart == nullptr && ulPartLen != 0) return CKR_ARGUMENTS_BAD;
  // C_Sign's second call (with the buffer) brings the same data again. A first call that
  // brought none has taken none: the data of the next one is signed.
  if (s.singlePart && s.singlePartDataTaken) return CKR_OK;
  if (s.singlePart && ulPartLen != 0) s.singlePartDataTaken = true;
  if (s.digest.Active()) {
    if (s.digest.Update(pPart, ulPartLen)) return CKR_OK;
    EndSignature(s);
    return CKR_FUNCTION_FAILED;
  }
  if (ulPartLen) s.signData.insert(s.signData.end(), pPart, pPart + ulPartLen);
  return CKR_OK;
}

// The cached PIN, read under the lock at the moment the service asks for it, as long as the
// module is still the one the signature started in (no C_Finalize, no C_Initialize since).
bool CachedPin(uint64_t epoch, tolvane::SecureBytes& pin, size_t& length, uint64_t& generation) {
  tolvane::SecureBytes copy(PinCache::kCapacity);  // allocated before the lock is taken
  bool have;
  {
    ModuleLockHeld locked;
    have = SameModuleState(epoch) && !cryptokiMain.pin.Empty();
    if (have) {
      length = cryptokiMain.pin.Length();
      std::memcpy(copy.Data(), cryptokiMain.pin.Data(), length);
      generation = cryptokiMain.pin.Generation();
    }
  }
  if (have) pin = std::move(copy);
  return have;
}

// What the card said of the PIN a signature sent. A refused or blocked PIN is wiped, and the
// login with it ends, unless a login has replaced it meanwhile: every later signature would
// spend another try.
void ApplyPinVerdict(const SignatureOutcome& out) {
  if (out.pinAccepted) NoteCardAcceptedPin();
  if (out.pinRefused) NoteCardRefusedPin(out.triesLeft, out.triesKnown);
  if (out.pinBlocked) NoteCardBlockedPin();
  if ((out.pinRefused || out.pinBlocked) && cryptokiMain.pin.Generation() == out.pinGeneration) EndLogin();
}

CK_RV SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  SESSION* s = nullptr;
  CK_RV rv = GetSession(hSession, &s);
  if (rv != CKR_OK) return rv;
  if (!s->signActive) {
    s->signData.clear();
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  if (s->busy) return CKR_OPERATION_ACTIVE;
  if (pulSignatureLen == nullptr) return CKR_ARGUMENTS_BAD;
  // A length query and a buffer too small keep the operation with its data; nothing has
  // been sent, so the next call signs once.
  if (pSignature == nullptr || *pulSignatureLen < s->signatureLength) {
    const bool query = pSignature == nullptr;
    *pulSignatureLen = s->signatureLength;
    return query ? CKR_OK : CKR_BUFFER_TOO_SMALL;
  }
  // Without a cached PIN the card would be sent an empty one, which it counts as wrong.
  if (cryptokiMain.pin.Empty()) {
    EndSignature(*s);
    return CKR_USER_NOT_LOGGED_IN;
  }
  SignatureRequest request;
  request.signatureLength = s->signatureLength;
  request.label = s->keyLabel;
  if (s->digest.Active()) {
    if (!s->digest.Finish(request.data)) {
      EndSignature(*s);
      return CKR_FUNCTION_FAILED;
    }
  } else {
    request.data = std::move(s->signData);
  }
  EndKeptLogins(nullptr);
  const uint64_t serial = s->serial;
  const uint64_t epoch = ModuleEpoch();
  s->busy = true;
  SignatureOutcome out;
  {
    ExchangeUnderWay underWay;
    // The user is asked to confirm: no lock while the service waits on them.
    ModuleLockReleased unlocked;
    const PinSource pinSource = [epoch](tolvane::SecureBytes& pin, size_t& length, uint64_t& generation) {
      return CachedPin(epoch, pin, length, generation);
    };
    // Caught here, so that the session is never left busy.
    try {
      out = RunSignatureExchange(request, pinSource, pSignature);
    } catch (...) {
      out = SignatureOutcome();
    }
  }
  // Finalised meanwhile: the signature is not handed out into a module that is gone.
  if (!SameModuleState(epoch)) return CKR_CRYPTOKI_NOT_INITIALIZED;
  // The operation is over whatever the result, if the session is still the one it was.
  if (GetSession(hSession, &s) == CKR_OK && s->serial == serial) {
    s->busy = false;
    EndSignature(*s);
  }
  ApplyPinVerdict(out);
  if (out.rv == CKR_OK) *pulSignatureLen = request.signatureLength;
  return out.rv;
}

}  // namespace

CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return RunEntryPoint("C_SignInit", [&]() -> CK_RV {
    SESSION* s = nullptr;
    CK_RV rv = GetSession(hSession, &s);
    if (rv != CKR_OK) return rv;
    if (s->signActive) return CKR_OPERATION_ACTIVE;
    const SIGN_MECHANISM* mechanism = nullptr;
    rv = CheckMechanism(pMechanism, mechanism);
    if (rv != CKR_OK) return rv;
    // Without a cached PIN the card would be sent an empty PIN, which it counts as a wrong
    // one: three such signatures block it. Ask for a login instead, before the service hears
    // anything.
    if (cryptokiMain.pin.Empty()) return CKR_USER_NOT_LOGGED_IN;
    EndSignature(*s);
    s->singlePart = false;
    s->singlePartDataTaken = false;
    rv = StartSignature(*s, *mechanism, hKey);
    // A key that cannot sign starts nothing.
    if (rv != CKR_OK) {
      EndSignature(*s);
      return rv;
    }
    s->signActive = true;
    return CKR_OK;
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
  return RunEntryPoint("C_SignFinal", [&]() -> CK_RV { return SignFinal(hSession, pSignature, pulSignatureLen); });
}

CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
             CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  // One locked call, not a C_SignUpdate and a C_SignFinal that each lock for themselves:
  // between those two, another thread's C_SignInit or C_Sign on the same session (a handle
  // kept from before a C_Finalize names a new session) could reset the operation or add its
  // own data, and a signature over data nobody gave would be handed out.
  return RunEntryPoint("C_Sign", [&]() -> CK_RV {
    SESSION* s = nullptr;
    CK_RV rv = GetSession(hSession, &s);
    if (rv != CKR_OK) return rv;
    s->singlePart = true;
    rv = SignUpdate(*s, pData, ulDataLen);
    if (rv != CKR_OK) return rv;
    return SignFinal(hSession, pSignature, pulSignatureLen);
  });
}
