// SPDX-License-Identifier: LGPL-2.1-or-later
// The frame every locked entry point runs in: trace the name, take the module lock, refuse
// before C_Initialize (checked with the lock held, so that a call racing C_Finalize either
// runs on the state as it was or finds it gone), do the work, trace the result, release the
// lock. Written once so that no entry point can return with the lock held or let an
// exception out.
#pragma once
#include <new>

#include "RuvoPKCS11_TraceNames.h"
#include "frame/RuvoPKCS11_Mutex.h"
#include "token/RuvoPKCS11_StateRecords.h"

template <typename Work>
CK_RV RunEntryPoint(const char* name, Work&& work) {
  TraceLine(name);
  ModuleLockHeld locked;
  if (!cryptokiMain.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  CK_RV rv;
  try {
    rv = work();
  } catch (const std::bad_alloc&) {
    rv = CKR_HOST_MEMORY;
  } catch (...) {
    rv = CKR_GENERAL_ERROR;
  }
  TraceResult(name, rv);
  return rv;
}
