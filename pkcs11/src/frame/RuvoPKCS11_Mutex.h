// SPDX-License-Identifier: LGPL-2.1-or-later
// The module's own lock functions: a default POSIX mutex in a zero-filled allocation; and
// the module lock of the entry points.
#pragma once
#include <cstdint>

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

// The module lock: one mutex in static storage for the life of the process, taken by every
// entry point whether or not the application asked for locking. It is never destroyed, so
// that a call racing C_Finalize (a browser's threads at exit) waits on a lock that still
// exists, and an exchange that outlives C_Finalize and C_Initialize gives back the very lock
// it took. A fork waits until no thread holds it (pthread_atfork, see ForkGuard).
void LockModule();
void UnlockModule();
// The lock itself, for what C_Initialize records as the installed mutex.
CK_VOID_PTR ModuleLockHandle();

// Counts C_Initialize and C_Finalize (changed with the lock held): an entry point that let
// go of the lock compares it on its return to know whether the state it left is still there.
uint64_t ModuleEpoch();
void AdvanceModuleEpoch();
// True, with the lock held, when the module is initialised and no C_Finalize or C_Initialize
// has run since `epoch` was read.
bool SameModuleState(uint64_t epoch);

// Serialises C_Initialize and C_Finalize of all threads (two libraries of one process may
// both initialise the module); taken before the module lock, never while holding it. A plain
// static mutex as well, also taken around fork() (see ForkGuard).
void LockInitialization();
void UnlockInitialization();

class InitializationLock {
 public:
  InitializationLock() { LockInitialization(); }
  ~InitializationLock() { UnlockInitialization(); }
  InitializationLock(const InitializationLock&) = delete;
  InitializationLock& operator=(const InitializationLock&) = delete;
};

// Holds the module lock for as long as it lives.
class ModuleLockHeld {
 public:
  ModuleLockHeld() { LockModule(); }
  ~ModuleLockHeld() { UnlockModule(); }
  ModuleLockHeld(const ModuleLockHeld&) = delete;
  ModuleLockHeld& operator=(const ModuleLockHeld&) = delete;
};

// Lets go of the module lock for as long as it lives, for an exchange with the service
// that may wait on a person (a PIN dialog, a confirmation) or on a slow service: other
// threads' calls go on meanwhile. Only for code that holds the lock, inside an entry point,
// and that touches no shared state until it is taken back; on its return it checks
// SameModuleState with the epoch read before.
class ModuleLockReleased {
 public:
  ModuleLockReleased() { UnlockModule(); }
  ~ModuleLockReleased() { LockModule(); }
  ModuleLockReleased(const ModuleLockReleased&) = delete;
  ModuleLockReleased& operator=(const ModuleLockReleased&) = delete;
};
