// SPDX-License-Identifier: LGPL-2.1-or-later
#include "api/pk11_globaldata.h"

#include <cstring>
#include <new>
#include <utility>


namespace {

// The state is built into static storage that is never destroyed: no destructor of ours
// runs before an exit handler that still calls C_Finalize, and after C_Finalize it holds
// nothing on the heap, so that unloading the module leaves nothing behind.
alignas(MODULE_STATE) unsigned char stateStorage[sizeof(MODULE_STATE)];

}  // namespace

// Constructed once, in place, while the module is loaded. The reference stays bound to this
// storage for good; ResetModuleState exchanges the contents and not the object, so the address of
// the state does not change across C_Finalize and a new C_Initialize.
MODULE_STATE& cryptokiMain = *new (stateStorage) MODULE_STATE();

const CK_VERSION version = {2, 0x40};
// Reported by C_GetInfo through MakeInfo. It is independent of the version written in the
// description text there, so changing one does not change the other.
const CK_VERSION libraryVersion = {1, 1};
const CK_VERSION slothwversion = {1, 0};
const CK_VERSION slotfwversion = {1, 0};

// The blanks go in first and the text over them, so no terminating zero is left in the field: the
// 8 characters of "OTV-BREK" in a 32-byte manufacturerID are followed by 24 blanks. Readers must
// go by the field width.
void PadText(CK_UTF8CHAR* field, size_t width, const char* text) {
  std::memset(field, ' ', width);
  // The smaller length keeps a text longer than the field from running past its end; the excess is
  // dropped.
  std::memcpy(field, text, std::min(width, std::strlen(text)));
}

namespace {

// Starts from a zeroed record, then fills it. The sizeof of each text field is its full width
// because the members are arrays, not pointers.
CK_INFO MakeInfo() {
  CK_INFO i{};
  i.cryptokiVersion = version;
  PadText(i.manufacturerID, sizeof(i.manufacturerID), "OTV-BREK");
  i.flags = 0;
  PadText(i.libraryDescription, sizeof(i.libraryDescription), "Cryptoki Tolvane v3.0");
  i.libraryVersion = libraryVersion;
  return i;
}

CK_SLOT_INFO MakeSlotInfo() {
  CK_SLOT_INFO s{};
  PadText(s.slotDescription, sizeof(s.slotDescription), "Tolvane v3.0 Slot");
  PadText(s.manufacturerID, sizeof(s.manufacturerID), "OTV-BREK");
  // The token-present flag is not among these, so this constant record alone does not tell whether
  // a token is there.
  s.flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
  s.hardwareVersion = slothwversion;
  s.firmwareVersion = slotfwversion;
  return s;
}

}  // namespace

// Both records are built once at load and only copied or read afterwards. The extern declarations
// in the header give these constants external linkage, which a const at namespace scope would
// otherwise lack.
const CK_INFO info = MakeInfo();
const CK_SLOT_INFO slotInfo = MakeSlotInfo();

// The standard's order, C_Initialize to C_WaitForSlotEvent; the designators make the
// compiler check that order against the header's structure.
CK_FUNCTION_LIST functionList = {
    .version = version,
    .C_Initialize = C_Initialize,
    .C_Finalize = C_Finalize,
    .C_GetInfo = C_GetInfo,
    .C_GetFunctionList = C_GetFunctionList,
    .C_GetSlotList = C_GetSlotList,
    .C_GetSlotInfo = C_GetSlotInfo,
    .C_GetTokenInfo = C_GetTokenInfo,
    .C_GetMechanismList = C_GetMechanismList,
    .C_GetMechanismInfo = C_GetMechanismInfo,
    .C_InitToken = C_InitToken,
    .C_InitPIN = C_InitPIN,
    .C_SetPIN = C_SetPIN,
    .C_OpenSession = C_OpenSession,
    .C_CloseSession = C_CloseSession,
    .C_CloseAllSessions = C_CloseAllSessions,
    .C_GetSessionInfo = C_GetSessionInfo,
    .C_GetOperationState = C_GetOperationState,
    .C_SetOperationState = C_SetOperationState,
    .C_Login = C_Login,
    .C_Logout = C_Logout,
    .C_CreateObject = C_CreateObject,
    .C_CopyObject = C_CopyObject,
    .C_DestroyObject = C_DestroyObject,
    .C_GetObjectSize = C_GetObjectSize,
    .C_GetAttributeValue = C_GetAttributeValue,
    .C_SetAttributeValue = C_SetAttributeValue,
    .C_FindObjectsInit = C_FindObjectsInit,
    .C_FindObjects = C_FindObjects,
    .C_FindObjectsFinal = C_FindObjectsFinal,
    .C_EncryptInit = C_EncryptInit,
    .C_Encrypt = C_Encrypt,
    .C_EncryptUpdate = C_EncryptUpdate,
    .C_EncryptFinal = C_EncryptFinal,
    .C_DecryptInit = C_DecryptInit,
    .C_Decrypt = C_Decrypt,
    .C_DecryptUpdate = C_DecryptUpdate,
    .C_DecryptFinal = C_DecryptFinal,
    .C_DigestInit = C_DigestInit,
    .C_Digest = C_Digest,
    .C_DigestUpdate = C_DigestUpdate,
    .C_DigestKey = C_DigestKey,
    .C_DigestFinal = C_DigestFinal,
    .C_SignInit = C_SignInit,
    .C_Sign = C_Sign,
    .C_SignUpdate = C_SignUpdate,
    .C_SignFinal = C_SignFinal,
    .C_SignRecoverInit = C_SignRecoverInit,
    .C_SignRecover = C_SignRecover,
    .C_VerifyInit = C_VerifyInit,
    .C_Verify = C_Verify,
    .C_VerifyUpdate = C_VerifyUpdate,
    .C_VerifyFinal = C_VerifyFinal,
    .C_VerifyRecoverInit = C_VerifyRecoverInit,
    .C_VerifyRecover = C_VerifyRecover,
    .C_DigestEncryptUpdate = C_DigestEncryptUpdate,
    .C_DecryptDigestUpdate = C_DecryptDigestUpdate,
    .C_SignEncryptUpdate = C_SignEncryptUpdate,
    .C_DecryptVerifyUpdate = C_DecryptVerifyUpdate,
    .C_GenerateKey = C_GenerateKey,
    .C_GenerateKeyPair = C_GenerateKeyPair,
    .C_WrapKey = C_WrapKey,
    .C_UnwrapKey = C_UnwrapKey,
    .C_DeriveKey = C_DeriveKey,
    .C_SeedRandom = C_SeedRandom,
    .C_GenerateRandom = C_GenerateRandom,
    .C_GetFunctionStatus = C_GetFunctionStatus,
    .C_CancelFunction = C_CancelFunction,
    .C_WaitForSlotEvent = C_WaitForSlotEvent,
};

void ClearCachedPin() { cryptokiMain.pin.Clear(); }

// Leaves the sessions open and their records in place; only the login goes. It walks the shared
// session list, so the list must not change meanwhile.
void EndLogin() {
  ClearCachedPin();
  cryptokiMain.loggedIn = false;
  for (auto& s : cryptokiMain.slot.sessions) {
    // Closed records stay in the list for reuse, so they are passed over and keep their state.
    if (s->inUse) s->state = CKS_RO_PUBLIC_SESSION;
  }
}

void ResetModuleState() {
  // Wiped before the exchange below, while the PIN is still in the record, so that the old
  // contents are released without it.
  ClearCachedPin();
  // Dropping the session records closes the login connections they keep (nothing is sent).
  MODULE_STATE fresh;
  // The old contents move into the local record and are released when it goes out of scope. The
  // lock function pointers go with them, which is why Initialize installs the module's lock only
  // after this reset.
  std::swap(cryptokiMain, fresh);
}
