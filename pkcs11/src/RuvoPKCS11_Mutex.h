// SPDX-License-Identifier: LGPL-2.1-or-later
// The module's own lock functions: a default POSIX mutex in a zero-filled allocation.
#pragma once
#include "pk11_cryptoki.h"

enum MUTEX_OPERATION { MUTEX_DESTROY = 0, MUTEX_LOCK = 1, MUTEX_UNLOCK = 2 };

// CKR_OK with the new mutex in *ppMutex; CKR_ARGUMENTS_BAD for a null ppMutex;
// CKR_HOST_MEMORY when it cannot be allocated; CKR_GENERAL_ERROR when it cannot be set up.
CK_RV CreateMutexObject(CK_VOID_PTR_PTR ppMutex);
// Each: DoMutex with its operation.
CK_RV DestroyMutexObject(CK_VOID_PTR pMutex);
CK_RV LockMutexObject(CK_VOID_PTR pMutex);
CK_RV UnlockMutexObject(CK_VOID_PTR pMutex);
// CKR_MUTEX_BAD for a null mutex; destroy: CKR_OK (the memory is released); lock and
// unlock: CKR_OK, or CKR_GENERAL_ERROR when the system call fails; any other operation:
// CKR_OK, nothing done.
CK_RV DoMutex(CK_VOID_PTR pMutex, int operation);

// The module lock of the entry points: nothing when no lock functions are installed
// (the application promised single-threaded use).
void LockModule();
void UnlockModule();

// Lets go of the module lock for as long as it lives, for an exchange with the service
// that may wait on a person (a PIN dialog, a confirmation) or on a slow service: other
// threads' calls go on meanwhile. Only for code that holds the lock, inside an entry point,
// and that touches no shared state until it is taken back.
class ModuleLockReleased {
 public:
  ModuleLockReleased() { UnlockModule(); }
  ~ModuleLockReleased() { LockModule(); }
  ModuleLockReleased(const ModuleLockReleased&) = delete;
  ModuleLockReleased& operator=(const ModuleLockReleased&) = delete;
};
