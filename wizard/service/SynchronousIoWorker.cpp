// SPDX-License-Identifier: LGPL-2.1-or-later
#include "SynchronousIoWorker.h"

#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <thread>
#include <vector>

#include "CardLock.h"
#include "CardOperations.h"
#include "ClientPathPool.h"
#include "ListenerStatus.h"
#include "LocalLink.h"
#include "ServiceEndpoint.h"
#include "ServiceLoop.h"
#include "ServiceShutdown.h"
#include "ServiceSnapshot.h"
#include "Timeouts.h"

namespace tolvane::service {

namespace {

// Modules that connect while the loop is busy wait in the kernel's queue, in order. A short
// queue would leave the rest blocked in connect, woken all at once whenever a place comes free
// and served in no order: under many clients that, not the work, made the waits long.
constexpr int kRendezvousBacklog = 128;

// Above this many processors more loops only add threads that wait for the same kernel locks.
constexpr unsigned kMaxLoops = 16;

// The list and the last result that requests needing no phone exchange are answered from
// while the card lock is busy. Taken before the first request can arrive.
void TakeSnapshot() {
  ServiceSnapshot::Clear();
  CardOperations* card = ServedCard();
  if (!card || !TakeCardLockWithin(kSnapshotWait)) return;
  std::lock_guard<std::mutex> lock(hMutex, std::adopt_lock);
  try {
    ServiceSnapshot::Start(*card);
  } catch (...) {
    // No memory for the list: certificate requests wait for the card lock.
  }
}

// How many event loops share the rendezvous socket: one per processor the service may run on.
// Every request creates and removes its client path in /tmp, and the kernel does both under
// the one lock of that folder; a loop that waits for it spins on its processor rather than
// sleeping, which keeps the wait short. Measured with 64 modules searching at once on 15
// processors: 4 loops left requests queued behind busy loops (about twice the wait of 15),
// twice as many loops as processors made the spinning loops take processors from the
// modules themselves. Each loop is a thread for the service's whole run.
unsigned LoopCount() {
  cpu_set_t usable;
  CPU_ZERO(&usable);
  unsigned processors = 0;
  if (::sched_getaffinity(0, sizeof(usable), &usable) == 0) processors = unsigned(CPU_COUNT(&usable));
  if (processors == 0) processors = std::thread::hardware_concurrency();
  return std::max(1u, std::min(kMaxLoops, processors));
}

// Runs the loops until StopThread, this thread being one of them; tells `ready` once they
// all wait for connections (false: the first could not be set up). True when every loop had
// to stop by itself.
bool RunLoops(int rendezvous, std::promise<bool>& ready) {
  // Declared first: removed after the loops, which remove the listeners in it.
  const ClientPathFolder pathFolder;
  std::vector<std::unique_ptr<ServiceLoop>> loops;
  const unsigned count = LoopCount();
  for (unsigned i = 0; i < count; ++i) {
    auto loop = std::make_unique<ServiceLoop>(rendezvous, pathFolder.Path(), i);
    if (!loop->Ready()) break;
    loops.push_back(std::move(loop));
  }
  if (loops.empty()) {
    ready.set_value(false);
    return false;
  }
  std::atomic<unsigned> gaveUp{0};
  std::vector<std::thread> others;
  for (size_t i = 1; i < loops.size(); ++i) {
    try {
      others.emplace_back([&gaveUp, loop = loops[i].get()] {
        if (!loop->Run()) ++gaveUp;
      });
    } catch (...) {
      break;  // fewer loops
    }
  }
  ready.set_value(true);
  if (!loops.front()->Run()) ++gaveUp;
  for (std::thread& t : others) t.join();
  return gaveUp == others.size() + 1;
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
  ::unlink(kRendezvousSocketPath);
  bool bound = false;
  if (!ListenOwnerOnly(listener.Get(), kRendezvousSocketPath, bound, kRendezvousBacklog)) {
    listener.Reset();
    if (bound) ::unlink(kRendezvousSocketPath);
    readyPromise->set_value(false);
    return 0;
  }
  const bool stoppedByItself = RunLoops(listener.Get(), *readyPromise);
  listener.Reset();
  ::unlink(kRendezvousSocketPath);
  if (stoppedByItself) ListenerStatus::GaveUp();
  return 0;
}

}  // namespace tolvane::service
