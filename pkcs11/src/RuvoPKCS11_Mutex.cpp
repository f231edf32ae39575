// SPDX-License-Identifier: LGPL-2.1-or-later
#include "RuvoPKCS11_Mutex.h"

#include <pthread.h>

#include <cstdlib>

#include "pk11_globaldata.h"

// Supplies the default mutex functions and the module lock. A mutex is a heap-allocated pthread
// mutex behind an untyped pointer, created here and released by DoMutex, which the destroy, lock
// and unlock wrappers share. LockModule and UnlockModule call whichever functions are installed in
// cryptokiMain, so an application's own can take their place.
CK_RV CreateMutexObject(CK_VOID_PTR_PTR ppMutex) {
  if (ppMutex == nullptr) return CKR_ARGUMENTS_BAD;
  auto* m = static_cast<pthread_mutex_t*>(std::calloc(1, sizeof(pthread_mutex_t)));
  if (m == nullptr) return CKR_HOST_MEMORY;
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
      // The mutex must be unlocked and unused by then, since its memory goes next.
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

void LockModule() {
  // The result is dropped, so callers can't learn that locking failed.
  if (cryptokiMain.LockMutex) cryptokiMain.LockMutex(cryptokiMain.mutex);
}

void UnlockModule() {
  if (cryptokiMain.UnlockMutex) cryptokiMain.UnlockMutex(cryptokiMain.mutex);
}
