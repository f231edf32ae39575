// SPDX-License-Identifier: LGPL-2.1-or-later
#include "RuvoPKCS11_ForkGuard.h"

#include <pthread.h>

#include <utility>

#include "pk11_globaldata.h"

namespace {

pthread_once_t registered = PTHREAD_ONCE_INIT;
bool inherited = false;

// Runs in the child right after fork(), with only the forking thread: no lock, no
// allocation. The child's copies of kept login connections are closed (close(2) only:
// nothing is sent, the parent's stay open), so that they cannot keep a connection open that
// the parent ends without a word.
void InChild() {
  if (!cryptokiMain.initialized) return;
  cryptokiMain.initialized = false;
  for (auto& s : cryptokiMain.slot.sessions) s->loginLink.Close();
  cryptokiMain.pin.WipeInChild();
  inherited = true;
}

void Register() { pthread_atfork(nullptr, nullptr, InChild); }

}  // namespace

void InstallForkGuard() { pthread_once(&registered, Register); }

bool InheritedFromParent() { return inherited; }

void AbandonInheritedState() {
  // The copy of the parent's lock is never used or destroyed: it may be locked for good.
  cryptokiMain.LockMutex = nullptr;
  cryptokiMain.UnlockMutex = nullptr;
  cryptokiMain.DestroyMutex = nullptr;
  cryptokiMain.mutex = nullptr;
  ResetModuleState();
  inherited = false;
}
