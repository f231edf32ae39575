// SPDX-License-Identifier: LGPL-2.1-or-later
#include "frame/RuvoPKCS11_Mutex.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>

#include "token/RuvoPKCS11_StateRecords.h"

// Wraps heap-allocated pthread mutexes as opaque handles, and holds the module's two static locks
// and its epoch counter. Destroy, lock and unlock all pass through DoMutex, which casts the handle
// back. Code that lets go of the module lock reads the epoch first, then asks SameModuleState
// after retaking it.
CK_RV CreateMutexObject(CK_VOID_PTR_PTR ppMutex) {
  if (ppMutex == nullptr) return CKR_ARGUMENTS_BAD;
  auto* m = static_cast<pthread_mutex_t*>(std::calloc(1, sizeof(pthread_mutex_t)));
  if (m == nullptr) return CKR_HOST_MEMORY;
  // On failure the memory is freed and *ppMutex stays untouched.
  if (pthread_mutex_init(m, nullptr) != 0) {
    std::free(m);
    return CKR_GENERAL_ERROR;
  }
  *ppMutex = m;
  return CKR_OK;
}

CK_RV DestroyMutexObject(CK_VOID_PTR pMutex) { return DoMutex(pMutex, MUTEX_DESTROY); }
CK_RV LockMutexObject(CK_VOID_PTR pMutex) { return DoMutex(pMutex, MUTEX_LOCK); }
CK_RV UnlockMutexObject(CK_VOID_PTR pMutex) { return DoMutex(pMutex, MUTEX_UNLOCK); }

CK_RV DoMutex(CK_VOID_PTR pMutex, int operation) {
  if (pMutex == nullptr) return CKR_MUTEX_BAD;
  auto* m = static_cast<pthread_mutex_t*>(pMutex);
  switch (operation) {
    case MUTEX_DESTROY:
      // The mutex must be unlocked here: POSIX leaves destroying a locked one undefined.
      pthread_mutex_destroy(m);
      std::free(m);
      return CKR_OK;
    case MUTEX_LOCK:
      return pthread_mutex_lock(m) == 0 ? CKR_OK : CKR_GENERAL_ERROR;
    case MUTEX_UNLOCK:
      return pthread_mutex_unlock(m) == 0 ? CKR_OK : CKR_GENERAL_ERROR;
    default:
      return CKR_OK;
  }
}

namespace {

pthread_mutex_t moduleLock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t initializationLock = PTHREAD_MUTEX_INITIALIZER;
// Written with the lock held; read with it held too, apart from ModuleEpoch's own reads.
std::atomic<uint64_t> epoch{0};

}  // namespace

void LockInitialization() { pthread_mutex_lock(&initializationLock); }

void UnlockInitialization() { pthread_mutex_unlock(&initializationLock); }

void LockModule() { pthread_mutex_lock(&moduleLock); }

void UnlockModule() { pthread_mutex_unlock(&moduleLock); }

// Points to static storage, so it must never reach DoMutex with MUTEX_DESTROY, which would free
// it.
CK_VOID_PTR ModuleLockHandle() { return &moduleLock; }

uint64_t ModuleEpoch() { return epoch.load(); }

void AdvanceModuleEpoch() { epoch.fetch_add(1); }

// The flag alone would miss a finalize followed by an initialize: with 4 seen, the epoch is then
// 6, so this is false.
bool SameModuleState(uint64_t seen) { return cryptokiMain.initialized && epoch.load() == seen; }
