// SPDX-License-Identifier: LGPL-2.1-or-later
// Start and end of the local service listener, and the safe end of a request still in
// progress when the user leaves.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>

#include "CApp.h"
#include "CInterface.h"
#include "CardLock.h"
#include "UserPrompts.h"
#include "ListenerStatus.h"
#include "LocalLink.h"
#include "ResultCodes.h"
#include "ServiceShutdown.h"
#include "SynchronousIoWorker.h"
#include "Timeouts.h"

using namespace tolvane;

namespace {

// Why the rendezvous socket could not be bound: a file of another user at its path (the
// sticky /tmp refuses our unlink) is the case a user can act on.
uint32_t WhyServiceCannotListen() {
  struct stat st {};
  if (::lstat(kRendezvousSocketPath, &st) == 0 && st.st_uid != ::getuid()) {
    return RESULT_SERVICE_PATH_TAKEN;
  }
  return RESULT_SERVICE_NOT_STARTED;
}

}  // namespace

uint32_t CApp::StartThread() {
  try {
    pApp = this;
    if (hThread.joinable()) {
      if (!service::ListenerStatus::StoppedByItself()) return RESULT_OK;  // already serving
      hThread.join();  // it ended by itself: served anew
    }
    exitThread = 0;
    ServiceShutdown::Open();
    // A listener that must give up says so on the final page.
    service::ListenerStatus::OnStoppedByItself([this] { ReportListenerStopped(); });
    std::promise<bool> ready;
    std::future<bool> listening = ready.get_future();
    // The promise lives in the thread, which tells it once the rendezvous socket listens
    // (or cannot): when StartThread returns, modules can connect.
    hThread = std::thread([promise = std::move(ready)]() mutable {
      service::SynchronousIoWorker(&promise);
    });
    if (listening.get()) return RESULT_OK;
    // The listener has ended: nothing serves, and a later start must find no thread.
    hThread.join();
    lastError = WhyServiceCannotListen();
    return lastError;
  } catch (...) {
    return RESULT_FAIL;
  }
}

void CApp::StopThread() {
  try {
    if (!hThread.joinable()) return;
    exitThread = 1;
    // Wakes the listener's accept and every worker blocked on its client, and ends the
    // waits for dialogs.
    ServiceShutdown::Begin();
    CancelUserPrompts();
    hThread.join();

    // A request may still hold the card lock, blocked on the phone. Shutting the link down
    // (not closing it: the transport stays whole for Reset) makes it fail fast.
    bool locked = TakeCardLockWithin(service::kRequestGrace);
    if (!locked) {
      if (pInterface && pInterface->connSocket != 0) ::shutdown(pInterface->connSocket, SHUT_RDWR);
      locked = TakeCardLockWithin(service::kRequestEnd);
    }
    // From here on a worker that gets the card lock leaves pApp and the transport alone.
    ServiceShutdown::Close();
    if (locked) hMutex.unlock();
  } catch (...) {
    lastError = RESULT_FAIL;
  }
}
