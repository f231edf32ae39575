#include "SynchronousIoWorker.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "CApp.h"
#include "LocalLink.h"
#include "ServiceEndpoint.h"
#include "ServiceShutdown.h"
#include "SocketIo.h"
#include "ThreadPKCS11client.h"

namespace tolvane::service {

namespace {

// A worker binds and listens at once; the bound only guards against a stuck system.
constexpr auto kWorkerListenWait = std::chrono::seconds(5);

int AcceptOne(int listener) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0 || (errno != EINTR && errno != ECONNABORTED)) return fd;
  }
}

// Starts the worker for `path` and returns once it listens on it (or gave up), so that the
// module, which waits for the rendezvous connection to close, connects at its first try.
void StartWorker(const char* path) {
  try {
    auto start = std::make_unique<WorkerStart>();
    std::memcpy(start->clientPath, path, CLIENT_PATH_SIZE);
    std::future<void> listening = start->listening.get_future();
    std::thread(ThreadPKCS11client, std::move(start)).detach();
    listening.wait_for(kWorkerListenWait);
  } catch (...) {
    // No thread could be started: the module's attempts fail, the service goes on.
  }
}

// One rendezvous connection: a peer of our own user naming a client path of the one
// accepted form gets a worker; anything else is closed without a word.
void ServeRendezvous(int connection) {
  if (!PeerIsSameUser(connection)) return;
  char path[CLIENT_PATH_SIZE] = {};
  if (!ReceiveAll(connection, path, sizeof(path))) return;
  if (!IsValidClientPath(path, sizeof(path))) return;
  StartWorker(path);
}

}  // namespace

unsigned SynchronousIoWorker(void* ready) {
  auto* readyPromise = static_cast<std::promise<bool>*>(ready);
  std::signal(SIGPIPE, SIG_IGN);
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
    ServeRendezvous(connection.Get());
    // The rendezvous connection closes here: the worker, if any, already listens.
  }
  listener.Reset();
  ::unlink(RENDEZVOUS_SOCKET_PATH);
  return 0;
}

}  // namespace tolvane::service
