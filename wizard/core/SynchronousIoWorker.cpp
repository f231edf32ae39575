// SPDX-License-Identifier: LGPL-2.1-or-later
#include "SynchronousIoWorker.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "CApp.h"
#include "CardLock.h"
#include "LocalLink.h"
#include "ServiceEndpoint.h"
#include "ServiceShutdown.h"
#include "ServiceSnapshot.h"
#include "SocketIo.h"
#include "ThreadPKCS11client.h"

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

// Opens the client path for the worker of `path`, closes the rendezvous connection (the
// module waits for that close, then connects: the path listens by then, so its first attempt
// succeeds) and only then starts the worker, whose start-up overlaps the module's connect.
void StartWorker(const char* path, ServiceSocket& rendezvous) {
  try {
    auto start = std::make_unique<WorkerStart>();
    std::memcpy(start->clientPath, path, CLIENT_PATH_SIZE);
    start->opened = std::make_unique<ClientPathListener>(start->clientPath);
    rendezvous.Reset();
    std::thread(ThreadPKCS11client, std::move(start)).detach();
  } catch (...) {
    // No thread could be started: the client path is closed and removed with the start
    // record, the module's attempts fail and the service goes on.
  }
}

// One rendezvous connection: a peer of our own user naming a client path of the one
// accepted form gets a worker; anything else is closed without a word.
void ServeRendezvous(ServiceSocket& connection) {
  if (!PeerIsSameUser(connection.Get())) return;
  char path[CLIENT_PATH_SIZE] = {};
  if (!ReceiveAll(connection.Get(), path, sizeof(path))) return;
  if (!IsValidClientPath(path, sizeof(path))) return;
  StartWorker(path, connection);
}

}  // namespace

unsigned SynchronousIoWorker(void* ready) {
  auto* readyPromise = static_cast<std::promise<bool>*>(ready);
  std::signal(SIGPIPE, SIG_IGN);
  TakeSnapshot();
  ServiceSocket listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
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
  readyPromise->set_value(true);

  for (;;) {
    const int fd = AcceptOne(listener.Get());
    if (fd < 0 || exitThread) {
      if (fd >= 0) ::close(fd);
      break;
    }
    ServiceSocket connection(fd);
    if (!connection.Valid()) break;  // the service is stopping
    ServeRendezvous(connection);
  }
  listener.Reset();
  ::unlink(RENDEZVOUS_SOCKET_PATH);
  return 0;
}

}  // namespace tolvane::service
