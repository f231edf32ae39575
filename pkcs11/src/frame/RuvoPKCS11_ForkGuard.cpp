// SPDX-License-Identifier: LGPL-2.1-or-later
#include "frame/RuvoPKCS11_ForkGuard.h"

#include <pthread.h>

#include <utility>

#include "frame/RuvoPKCS11_Mutex.h"
#include "link/RuvoPKCS11_ExchangesUnderWay.h"
#include "token/RuvoPKCS11_StateRecords.h"

namespace {

pthread_once_t registered = PTHREAD_ONCE_INIT;
bool inherited = false;

// Both locks are taken before fork() and given back after it on both sides: the child's
// copy of the state is then one that no thread was changing (its session list is whole), and
// its locks are free (a C_Initialize or C_Finalize of another thread at the fork would
// otherwise leave the child's initialization lock held for good).
void BeforeFork() {
  LockInitialization();
  LockModule();
}
void InParent() {
  UnlockModule();
  UnlockInitialization();
}

// Runs in the child right after fork(), with only the forking thread and both locks held:
// no allocation. No exchange of the parent's threads goes on in the child. The child's copies of kept login connections are closed (close(2) only:
// nothing is sent, the parent's stay open), so that they cannot keep a connection open that
// the parent ends without a word.
void InChild() {
  if (cryptokiMain.initialized) {
    cryptokiMain.initialized = false;
    for (auto& s : cryptokiMain.slot.sessions) s->loginLink.Close();
    cryptokiMain.pin.WipeInChild();
    inherited = true;
  }
  ForgetExchangesUnderWay();
  UnlockModule();
  UnlockInitialization();
}

void Register() { pthread_atfork(BeforeFork, InParent, InChild); }

}  // namespace

void InstallForkGuard() { pthread_once(&registered, Register); }

bool InheritedFromParent() { return inherited; }

void InheritedStateDropped() { inherited = false; }
