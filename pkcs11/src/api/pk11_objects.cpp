// SPDX-License-Identifier: LGPL-2.1-or-later
// C_FindObjectsInit, C_FindObjects, C_FindObjectsFinal, C_GetAttributeValue.
#include <unistd.h>

#include <algorithm>
#include <new>

#include "Timeouts.h"
#include "api/pk11_globaldata.h"
#include "frame/RuvoPKCS11_EntryFrame.h"
#include "frame/RuvoPKCS11_Mutex.h"
#include "link/RuvoPKCS11_ExchangesUnderWay.h"
#include "link/RuvoPKCS11_ServiceConnection.h"
#include "token/RuvoPKCS11_Attributes.h"
#include "token/RuvoPKCS11_KeyObjects.h"
#include "token/RuvoPKCS11_Sessions.h"

namespace {

// The certificate fetch of a search, called with the module lock held: ends kept login
// exchanges, fetches the list without the lock (after a probe when it ended one, and once
// more after another probe whenever the service answers with a failure: it answers with the
// result of its last request, which any exchange given up early, here or in another
// process, has made 0x80090036 or 13), then replaces the slot's objects with those of the list
// (taken back from the slot's cache when the list has not changed). CKR_OK,
// CKR_CRYPTOKI_NOT_INITIALIZED when C_Finalize came meanwhile (nothing touched), or
// CKR_FUNCTION_FAILED with the object list empty; `count` is the number of objects.
CK_RV GetKeyObjects(SLOT& slot, CK_ULONG& count) {
  // The service's last result is ours when we have just ended a login: a probe resets it.
  const bool endedLogin = EndKeptLogins(nullptr);
  const uint64_t epoch = ModuleEpoch();
  std::vector<uint8_t> body;
  CK_RV rv;
  {
    ExchangeUnderWay underWay;
    // The list comes without the lock: other threads' calls answer meanwhile, and see the
    // objects of the last list until the new one is in.
    ModuleLockReleased unlocked;
    if (endedLogin) SendProbe();
    bool refused = false;
    rv = FetchCertificateList(body, refused);
    // The certificates were read at pairing and do not fail now: a failure reply is the
    // result of an earlier request (a login or signature that this module or another
    // process gave up or that the user refused). Again after a probe, which resets it; the
    // later tries wait a little first, for a worker that still ends a request given up just
    // now (its result would come after the probe's).
    for (unsigned waitMs : tolvane::module::kListRetryWaitsMs) {
      if (rv == CKR_OK || !refused) break;
      if (waitMs) ::usleep(waitMs * 1000);
      SendProbe();
      rv = FetchCertificateList(body, refused);
    }
  }
  if (!SameModuleState(epoch)) return CKR_CRYPTOKI_NOT_INITIALIZED;
  // Every search rebuilds the handles of all sessions; a failed fetch leaves none.
  ReleaseKeyObjects(slot.objects, slot.objectCache);
  count = 0;
  if (rv != CKR_OK) return rv;
  if (!ObjectsForList(std::move(body), slot.objectCache, slot.objects)) return CKR_FUNCTION_FAILED;
  count = slot.objects.size();
  return CKR_OK;
}

void ClearFoundList(SESSION& s) {
  std::fill(std::begin(s.foundObjects), std::end(s.foundObjects), 0);
  s.foundCount = 0;
}

CK_RV CopySearchTemplate(SESSION& s, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  s.findTemplate.clear();
  s.findTemplate.reserve(ulCount);
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    OwnedAttribute& copy = s.findTemplate.emplace_back();
    copy.type = pTemplate[i].type;
    if (pTemplate[i].pValue == nullptr || pTemplate[i].ulValueLen == 0) {
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    FillByteArrayValue(copy.type, pTemplate[i].pValue, pTemplate[i].ulValueLen, copy);
  }
  return CKR_OK;
}

bool AlreadyHandedOut(const SESSION& s, CK_OBJECT_HANDLE handle) {
  return std::find(s.foundObjects, s.foundObjects + s.foundCount, handle) != s.foundObjects + s.foundCount;
}

// One step of a search: walks the object list from its head and hands out the matches not
// handed out by an earlier step, so that a search taken one handle at a time (pkcs11-tool,
// p11tool) sees every object once; marks the search finished once 20 handles have gone out
// or fewer than asked were found.
void FindObjects(SESSION& s, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG_PTR pulObjectCount,
                 CK_ULONG ulMaxObjectCount) {
  for (const OBJECT_INFO& o : cryptokiMain.slot.objects) {
    if (!CompareTemplates(s.findTemplate, o.attributes) || AlreadyHandedOut(s, o.handle)) continue;
    phObject[(*pulObjectCount)++] = o.handle;
    s.foundObjects[s.foundCount++] = o.handle;
    if (s.foundCount >= kMaxFoundObjects) {
      s.foundCount = kSearchFinished;
      return;
    }
    if (*pulObjectCount == ulMaxObjectCount) break;
  }
  if (*pulObjectCount < ulMaxObjectCount) s.foundCount = kSearchFinished;
}

}  // namespace

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  return RunEntryPoint("C_FindObjectsInit", [&]() -> CK_RV {
    SESSION* s = nullptr;
    CK_RV rv = GetSession(hSession, &s);
    if (rv != CKR_OK) return rv;
    if (pTemplate == nullptr && ulCount != 0) return CKR_ARGUMENTS_BAD;
    if (s->findActive) return CKR_OPERATION_ACTIVE;
    ClearFoundList(*s);
    // The search is this session's while the list comes: a second C_FindObjectsInit from
    // another thread on it is refused as for an active search.
    s->findActive = true;
    const uint64_t serial = s->serial;
    // Every search fetches the list afresh: handles of all sessions are rebuilt. Running out
    // of memory is caught here, so that the session is never left marked as searching.
    try {
      rv = GetKeyObjects(cryptokiMain.slot, cryptokiMain.objectCount);
    } catch (const std::bad_alloc&) {
      rv = CKR_HOST_MEMORY;
    }
    if (rv == CKR_CRYPTOKI_NOT_INITIALIZED) return rv;
    // The session may have been closed (and even opened again) meanwhile.
    if (GetSession(hSession, &s) != CKR_OK || s->serial != serial) return rv == CKR_OK ? CKR_SESSION_CLOSED : rv;
    s->findActive = false;
    if (rv != CKR_OK) return rv;
    rv = CopySearchTemplate(*s, pTemplate, ulCount);
    if (rv != CKR_OK) return rv;
    s->findActive = true;
    return CKR_OK;
  });
}

CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                    CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
  return RunEntryPoint("C_FindObjects", [&]() -> CK_RV {
    SESSION* s = nullptr;
    CK_RV rv = GetSession(hSession, &s);
    if (rv != CKR_OK) return rv;
    if (!s->findActive) return CKR_OPERATION_NOT_INITIALIZED;
    if (pulObjectCount == nullptr || (phObject == nullptr && ulMaxObjectCount != 0)) {
      return CKR_ARGUMENTS_BAD;
    }
    if (ulMaxObjectCount == 0) return CKR_OK;
    *pulObjectCount = 0;
    if (s->foundCount == kSearchFinished) return CKR_OK;
    FindObjects(*s, phObject, pulObjectCount, ulMaxObjectCount);
    return CKR_OK;
  });
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  return RunEntryPoint("C_FindObjectsFinal", [&]() -> CK_RV {
    SESSION* s = nullptr;
    CK_RV rv = GetSession(hSession, &s);
    if (rv != CKR_OK) return rv;
    rv = s->findActive ? CKR_OK : CKR_OPERATION_NOT_INITIALIZED;
    s->findTemplate.clear();
    s->findActive = false;
    ClearFoundList(*s);
    return rv;
  });
}

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  return RunEntryPoint("C_GetAttributeValue", [&]() -> CK_RV {
    SESSION* s = nullptr;
    CK_RV rv = GetSession(hSession, &s);
    if (rv != CKR_OK) return rv;
    if (pTemplate == nullptr && ulCount != 0) return CKR_ARGUMENTS_BAD;
    OBJECT_INFO* object = GetTokenObject(cryptokiMain.slot, hObject);
    if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    return GetTemplateValues(object->attributes, pTemplate, ulCount);
  });
}
