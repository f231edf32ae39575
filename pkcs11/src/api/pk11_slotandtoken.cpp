// SPDX-License-Identifier: LGPL-2.1-or-later
// C_GetSlotList, C_GetSlotInfo, C_GetTokenInfo, C_GetMechanismList, C_GetMechanismInfo.
#include <algorithm>
#include <cstring>
#include <vector>

#include "MessageCodes.h"
#include "api/pk11_globaldata.h"
#include "frame/RuvoPKCS11_EntryFrame.h"
#include "frame/RuvoPKCS11_Mutex.h"
#include "link/RuvoPKCS11_ExchangesUnderWay.h"
#include "link/RuvoPKCS11_ServiceConnection.h"
#include "token/RuvoPKCS11_Mechanisms.h"
#include "token/RuvoPKCS11_Sessions.h"

namespace {

// The token is present when a working connection to the service opens. The probe header
// makes the service reset its last result; no reply comes. Called with the module lock
// held; the exchange itself runs without it (it touches no shared state). False in
// `same` when C_Finalize came meanwhile.
bool ProbeToken(bool& same) {
  // Ends any login exchange kept open for another PIN, so merely asking whether the token is
  // present makes that session's next C_Login start a new connection.
  EndKeptLogins(nullptr);
  // Read while the lock is still held; comparing it after the probe shows whether the module was
  // finalised in between.
  const uint64_t epoch = ModuleEpoch();
  bool present;
  {
    // Declared before the lock is released, so it is destroyed after the lock is taken again:
    // ApplyLoginOutcome reads ExchangesUnderWay() under that lock to decide whether a connection
    // may be kept.
    ExchangeUnderWay underWay;
    ModuleLockReleased unlocked;
    present = SendProbe();
  }
  // The probe's answer is returned even when the state has changed, so callers must test `same`
  // before they use it or write to cryptokiMain.
  same = SameModuleState(epoch);
  return present;
}

// Copies the types out of the table that FindSignMechanism's callers rely on for signing. If the
// vector cannot grow, std::bad_alloc leaves this function and RunEntryPoint turns it into
// CKR_HOST_MEMORY.
bool GetMechanismList(CK_ULONG* count, std::vector<CK_MECHANISM_TYPE>& list) {
  size_t n = 0;
  const SIGN_MECHANISM* all = SignMechanisms(n);
  list.clear();
  for (size_t i = 0; i < n; ++i) list.push_back(all[i].type);
  *count = list.size();
  return true;
}

}  // namespace

CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  return RunEntryPoint("C_GetSlotList", [&]() -> CK_RV {
    if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
    // Without tokenPresent the one slot is listed whatever the state of the token, and the service
    // is not contacted.
    CK_ULONG count = 1;
    if (tokenPresent) {
      TraceLine("present");
      bool same = true;
      // Probed on the size query and again on the call with the buffer, so the two can differ: a
      // count of 1 may be followed by an empty list if the service stops answering.
      count = ProbeToken(same) ? 1 : 0;
      if (!same) return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    if (pSlotList == nullptr) {
      *pulCount = count;
      return CKR_OK;
    }
    // Asked for slots with a token: an absent token lists nothing.
    if (*pulCount < count) {
      *pulCount = count;
      return CKR_BUFFER_TOO_SMALL;
    }
    *pulCount = count;
    // With a count of 0 the caller's array is not written, so an array of no elements is fine
    // then.
    if (count) pSlotList[0] = kSlotId;
    return CKR_OK;
  });
}

CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  return RunEntryPoint("C_GetSlotInfo", [&]() -> CK_RV {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    if (slotID != kSlotId) return CKR_SLOT_ID_INVALID;
    // Works on a copy: the present flag set below must not stay in the shared slotInfo, or a token
    // since gone would still be reported.
    CK_SLOT_INFO info = slotInfo;
    bool same = true;
    const bool present = ProbeToken(same);
    if (!same) return CKR_CRYPTOKI_NOT_INITIALIZED;
    // Written only after the epoch check, so a finalised module's state is left alone.
    cryptokiMain.slot.tokenPresent = present;
    if (present) info.flags |= CKF_TOKEN_PRESENT;
    *pInfo = info;
    return CKR_OK;
  });
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  return RunEntryPoint("C_GetTokenInfo", [&]() -> CK_RV {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    if (slotID != kSlotId) return CKR_SLOT_ID_INVALID;
    // Filled from constants and the slot's flags without a probe, so this call answers even when
    // the service is not running.
    CK_TOKEN_INFO t{};
    // Cryptoki text fields have a fixed width and no terminating null, hence the field size passed
    // along.
    PadText(t.label, sizeof(t.label), "Tolvane Token");
    PadText(t.manufacturerID, sizeof(t.manufacturerID), "OTV - BREK");
    PadText(t.model, sizeof(t.model), "Ruvo v3.0");
    // The character '0', not a zero byte: the serial number reads as a row of zeros.
    std::memset(t.serialNumber, '0', sizeof(t.serialNumber));
    // Write protection matches C_OpenSession, which refuses read-write sessions; the required
    // login matches C_SignInit, which refuses to start without a cached PIN.
    t.flags = CKF_WRITE_PROTECTED | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED |
              CKF_TOKEN_INITIALIZED | cryptokiMain.slot.tokenFlags;
    t.ulMaxSessionCount = CK_UNAVAILABLE_INFORMATION;
    t.ulSessionCount = 0;
    t.ulMaxRwSessionCount = CK_UNAVAILABLE_INFORMATION;
    t.ulRwSessionCount = CK_UNAVAILABLE_INFORMATION;
    t.ulMaxPinLen = 8;
    t.ulMinPinLen = 8;
    t.ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    t.ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    t.ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    t.ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    t.hardwareVersion = {3, 0};
    t.firmwareVersion = {3, 0};
    std::memset(t.utcTime, '0', sizeof(t.utcTime));
    *pInfo = t;
    return CKR_OK;
  });
}

CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                         CK_ULONG_PTR pulCount) {
  return RunEntryPoint("C_GetMechanismList", [&]() -> CK_RV {
    if (slotID != kSlotId) return CKR_SLOT_ID_INVALID;
    if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
    std::vector<CK_MECHANISM_TYPE> list;
    CK_ULONG count = 0;
    if (!GetMechanismList(&count, list)) return CKR_HOST_MEMORY;
    // A null list asks for the count: the incoming count is not looked at (NSS leaves it
    // uninitialised).
    if (pMechanismList == nullptr) {
      *pulCount = count;
      return CKR_OK;
    }
    // Counts are in elements, not bytes; when the array is too short nothing is copied and the
    // caller learns the size to allocate.
    if (*pulCount < count) {
      *pulCount = count;
      return CKR_BUFFER_TOO_SMALL;
    }
    *pulCount = count;
    std::copy(list.begin(), list.end(), pMechanismList);
    return CKR_OK;
  });
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
  return RunEntryPoint("C_GetMechanismInfo", [&]() -> CK_RV {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    if (slotID != kSlotId) return CKR_SLOT_ID_INVALID;
    // The same lookup as in CheckMechanism, so a type described here is one C_SignInit also
    // recognises.
    const SIGN_MECHANISM* m = FindSignMechanism(type);
    if (m == nullptr) return CKR_MECHANISM_INVALID;
    // The key size range is shared by all mechanisms; only the flags come from the table entry.
    pInfo->ulMinKeySize = kMechanismMinKeyBits;
    pInfo->ulMaxKeySize = kMechanismMaxKeyBits;
    pInfo->flags = m->flags;
    return CKR_OK;
  });
}
