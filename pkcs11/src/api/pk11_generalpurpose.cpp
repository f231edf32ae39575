// SPDX-License-Identifier: LGPL-2.1-or-later
// C_GetFunctionList, C_Initialize, C_Finalize, C_GetInfo.
#include "RuvoPKCS11_TraceNames.h"
#include "api/pk11_globaldata.h"
#include "frame/RuvoPKCS11_EntryFrame.h"
#include "frame/RuvoPKCS11_ForkGuard.h"
#include "frame/RuvoPKCS11_Mutex.h"
#include "token/RuvoPKCS11_Sessions.h"

namespace {

// Releases what an earlier initialization left: sessions (and their login connections),
// objects and the cached PIN. Called with the module lock held; the lock itself stays (it is
// the process's, see RuvoPKCS11_Mutex).
void ForgetEarlierState() {
  ResetModuleState();
  AdvanceModuleEpoch();
}

void InstallOwnLock() {
  cryptokiMain.CreateMutex = CreateMutexObject;
  cryptokiMain.DestroyMutex = DestroyMutexObject;
  cryptokiMain.LockMutex = LockMutexObject;
  cryptokiMain.UnlockMutex = UnlockMutexObject;
  cryptokiMain.mutex = ModuleLockHandle();
}

// With the initialization lock held.
CK_RV Initialize(CK_VOID_PTR pInitArgs) {
  ModuleLockHeld locked;
  // Another library of this process initialised the module already: its sessions, login
  // and lock stay as they are.
  if (cryptokiMain.initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  // What a child inherited from its parent's module is dropped the same way, without
  // touching the parent's connections (the fork guard closed the child's copies).
  const bool inherited = InheritedFromParent();
  ForgetEarlierState();
  if (inherited) InheritedStateDropped();
  if (pInitArgs == nullptr) {
    cryptokiMain.initialized = true;
    return CKR_OK;
  }
  const auto* args = static_cast<const CK_C_INITIALIZE_ARGS*>(pInitArgs);
  if (args->pReserved != nullptr) return CKR_ARGUMENTS_BAD;
  const int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                    (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
  if (given != 0 && given != 4) return CKR_ARGUMENTS_BAD;
  if (args->flags & CKF_OS_LOCKING_OK) {
    // The module's own lock; the application's functions, if any, are not used.
    InstallOwnLock();
    cryptokiMain.initialized = true;
    return CKR_OK;
  }
  if (given == 4) return CKR_CANT_LOCK;
  cryptokiMain.initialized = true;
  return CKR_OK;
}

// With the initialization lock held. A call of another thread that waits for the module
// lock meanwhile finds the module uninitialised once it has it; an exchange under way
// without the lock finds, on its return, that the state it left is gone.
CK_RV Finalize(CK_VOID_PTR pReserved) {
  ModuleLockHeld locked;
  if (!cryptokiMain.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (pReserved != nullptr) return CKR_ARGUMENTS_BAD;
  // Kept login connections are closed without a word; then the records go.
  ForgetEarlierState();
  return CKR_OK;
}

}  // namespace

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  pDebugFile = nullptr;
  if (ppFunctionList == nullptr) return CKR_ARGUMENTS_BAD;
  *ppFunctionList = &functionList;
  return CKR_OK;
}

CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
  static const char name[] = "C_Initialize";
  TraceLine(name);
  CK_RV rv;
  try {
    // Before any lock of ours: a fork() of another thread holds the C library's lock of the
    // fork handlers while our handler waits for our locks, and registering takes that lock.
    InstallForkGuard();
    InitializationLock serialised;
    rv = Initialize(pInitArgs);
  } catch (...) {
    rv = CKR_HOST_MEMORY;
  }
  TraceResult(name, rv);
  return rv;
}

CK_RV C_Finalize(CK_VOID_PTR pReserved) {
  static const char name[] = "C_Finalize";
  TraceLine(name);
  CK_RV rv;
  try {
    InitializationLock serialised;
    rv = Finalize(pReserved);
  } catch (...) {
    rv = CKR_GENERAL_ERROR;
  }
  if (rv != CKR_CRYPTOKI_NOT_INITIALIZED) TraceResult(name, rv);
  return rv;
}

CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
  return RunEntryPoint("C_GetInfo", [&]() -> CK_RV {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    *pInfo = info;
    return CKR_OK;
  });
}
