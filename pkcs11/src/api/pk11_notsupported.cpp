// SPDX-License-Identifier: LGPL-2.1-or-later
// The functions of the table that a signing card does not need: each answers
// CKR_FUNCTION_NOT_SUPPORTED at once, whatever its arguments, also before C_Initialize.
#include "RuvoPKCS11_TraceNames.h"
#include "pk11_cryptoki.h"

namespace {

// Answers every call to the functions below with the same refusal. Each one passes its own name
// here, the name and result go to the trace, and the code is returned to the application. They
// stay defined because the function table has an entry for each of them, and an application
// calling through the table must reach a function and not a null pointer. No shared module state
// is read and no module lock is taken, so the answer does not depend on a session, a login or an
// earlier call.
CK_RV NotSupported(const char* name) {
  TraceResult(name, CKR_FUNCTION_NOT_SUPPORTED);
  return CKR_FUNCTION_NOT_SUPPORTED;
}

}  // namespace

CK_RV C_InitToken(CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR) { return NotSupported("C_InitToken"); }
CK_RV C_InitPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG) { return NotSupported("C_InitPIN"); }
// The PINs are neither read nor traced; the parameters have no names, so the body cannot touch
// them.
CK_RV C_SetPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG) { return NotSupported("C_SetPIN"); }
// An invalid session handle gets this same answer, not CKR_SESSION_HANDLE_INVALID, because no
// handle is looked up.
CK_RV C_GetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) { return NotSupported("C_GetOperationState"); }
CK_RV C_SetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) { return NotSupported("C_SetOperationState"); }
// The new object's handle is not written, so the caller's variable keeps whatever it held before.
CK_RV C_CreateObject(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) { return NotSupported("C_CreateObject"); }
CK_RV C_CopyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) { return NotSupported("C_CopyObject"); }
// The slot's object list is left as it is, and a handle that was valid before the call still is.
CK_RV C_DestroyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE) { return NotSupported("C_DestroyObject"); }
CK_RV C_GetObjectSize(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ULONG_PTR) { return NotSupported("C_GetObjectSize"); }
CK_RV C_SetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) { return NotSupported("C_SetAttributeValue"); }
// No operation is begun and nothing is noted in the session. C_Encrypt and its update and final
// calls therefore refuse in the same way whether or not this was called first.
CK_RV C_EncryptInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return NotSupported("C_EncryptInit"); }
// A length query with a null output buffer is refused too, and the length variable is not set. The
// caller has to look at the result code before it uses that length.
CK_RV C_Encrypt(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return NotSupported("C_Encrypt"); }
CK_RV C_EncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return NotSupported("C_EncryptUpdate"); }
CK_RV C_EncryptFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) { return NotSupported("C_EncryptFinal"); }
CK_RV C_DecryptInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return NotSupported("C_DecryptInit"); }
CK_RV C_Decrypt(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return NotSupported("C_Decrypt"); }
CK_RV C_DecryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return NotSupported("C_DecryptUpdate"); }
CK_RV C_DecryptFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) { return NotSupported("C_DecryptFinal"); }
// Digests are not offered as an operation of their own, so an application that needs one through
// these calls has to compute it elsewhere.
CK_RV C_DigestInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR) { return NotSupported("C_DigestInit"); }
CK_RV C_Digest(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return NotSupported("C_Digest"); }
CK_RV C_DigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return NotSupported("C_DigestUpdate"); }
CK_RV C_DigestKey(CK_SESSION_HANDLE, CK_OBJECT_HANDLE) { return NotSupported("C_DigestKey"); }
CK_RV C_DigestFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) { return NotSupported("C_DigestFinal"); }
CK_RV C_SignRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return NotSupported("C_SignRecoverInit"); }
CK_RV C_SignRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return NotSupported("C_SignRecover"); }
CK_RV C_VerifyInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return NotSupported("C_VerifyInit"); }
// The refusal says nothing about the signature: neither the data nor the signature is looked at,
// so it must not be taken for a failed check.
CK_RV C_Verify(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG) { return NotSupported("C_Verify"); }
CK_RV C_VerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return NotSupported("C_VerifyUpdate"); }
CK_RV C_VerifyFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return NotSupported("C_VerifyFinal"); }
CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return NotSupported("C_VerifyRecoverInit"); }
CK_RV C_VerifyRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return NotSupported("C_VerifyRecover"); }
// This and the next three combine two operations in one pass. Each includes an encryption or
// decryption, which is refused on its own above as well.
CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return NotSupported("C_DigestEncryptUpdate"); }
CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return NotSupported("C_DecryptDigestUpdate"); }
CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return NotSupported("C_SignEncryptUpdate"); }
CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return NotSupported("C_DecryptVerifyUpdate"); }
CK_RV C_GenerateKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) { return NotSupported("C_GenerateKey"); }
// Neither of the two handles is written, so there is no half-made pair to clean up after the
// refusal.
CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR, CK_OBJECT_HANDLE_PTR) { return NotSupported("C_GenerateKeyPair"); }
CK_RV C_WrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) { return NotSupported("C_WrapKey"); }
CK_RV C_UnwrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) { return NotSupported("C_UnwrapKey"); }
CK_RV C_DeriveKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) { return NotSupported("C_DeriveKey"); }
CK_RV C_SeedRandom(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return NotSupported("C_SeedRandom"); }
// The buffer is left untouched. A caller that ignored the result would go on with its own old
// bytes in place of random ones.
CK_RV C_GenerateRandom(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return NotSupported("C_GenerateRandom"); }
CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE) { return NotSupported("C_GetFunctionStatus"); }
CK_RV C_CancelFunction(CK_SESSION_HANDLE) { return NotSupported("C_CancelFunction"); }
// Returns at once even when the flags ask to block, so a thread that waits for slot events in a
// loop must stop on this result or it will spin.
CK_RV C_WaitForSlotEvent(CK_FLAGS, CK_SLOT_ID_PTR, CK_VOID_PTR) { return NotSupported("C_WaitForSlotEvent"); }
