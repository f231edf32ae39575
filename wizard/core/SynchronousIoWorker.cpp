// SPDX-License-Identifier: LGPL-2.1-or-later
#include "SynchronousIoWorker.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include "CApp.h"
#include "CardLock.h"
#include "ListenerStatus.h"
#include "LocalLink.h"
#include "ServiceEndpoint.h"
#include "ServiceLoop.h"
#include "ServiceShutdown.h"
#include "ServiceSnapshot.h"

namespace tolvane::service {

namespace {

// How long the listener's start waits for a request of an earlier run to let the card go.
constexpr auto kSnapshotWait = std::chrono::seconds(2);

// The list and the last result that requests needing no phone exchange are answered from
// while the card lock is busy. Taken before the first request can arrive.
void TakeSnapshot() {
  ServiceSnapshot::Clear();
  if (!pApp || !TakeCardLockWithin(kSnapshotWait)) return;
  std::lock_guard<std::mutex> lock(hMutex, std::adopt_lock);
  try {
    ServiceSnapshot::Start(*pApp);
  } catch (...) {
    // No memory for the list: certificate requests wait for the card lock.
  }
}

}  // namespace

unsigned SynchronousIoWorker(void* ready) {
  auto* readyPromise = static_cast<std::promise<bool>*>(ready);
  std::signal(SIGPIPE, SIG_IGN);
  ListenerStatus::Started();
  TakeSnapshot();
  // Non-blocking: the event loop accepts when epoll reports a connection, and a connection
  // that went away from the backlog meanwhile never stalls it.
  ServiceSocket listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener.Valid()) {
    readyPromise->set_value(false);
    return 0;
  }
  ::unlink(RENDEZVOUS_SOCKET_PATH);
  bool bound = false;
  if (!ListenOwnerOnly(listener.Get(), RENDEZVOUS_SOCKET_PATH, bound)) {
    listener.Reset();
    if (bound) ::unlink(RENDEZVOUS_SOCKET_PATH);
    readyPromise->set_value(false);
    return 0;
  }
  bool stoppedByItself = false;
  {
    ServiceLoop loop(listener.Get());
    if (!loop.Ready()) {
      listener.Reset();
      ::unlink(RENDEZVOUS_SOCKET_PATH);
      readyPromise->set_value(false);
      return 0;
    }
    readyPromise->set_value(true);
    stoppedByItself = !loop.Run();
  }
  listener.Reset();
  ::unlink(RENDEZVOUS_SOCKET_PATH);
  if (stoppedByItself) ListenerStatus::GaveUp();
  return 0;
}

}  // namespace tolvane::service
