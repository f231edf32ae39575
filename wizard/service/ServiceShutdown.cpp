// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ServiceShutdown.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

namespace tolvane {

namespace {

struct State {
  std::mutex m;
  std::condition_variable stopped;
  std::set<int> sockets;
  bool stopping = false;
};

// Never destroyed: detached workers may still unregister their sockets while the process
// runs its exit handlers.
State& Shared() {
  static State* state = new State;
  return *state;
}

std::atomic<bool> accepting{true};
std::atomic<unsigned> run{0};

}  // namespace

void ServiceShutdown::Open() {
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.m);
  s.stopping = false;
  ++run;
  accepting = true;
}

unsigned ServiceShutdown::Run() { return run; }

void ServiceShutdown::Begin() {
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.m);
  s.stopping = true;
  // shutdown, not close: the owners still close their descriptors, so no number is reused
  // under them.
  for (int fd : s.sockets) ::shutdown(fd, SHUT_RDWR);
  s.stopped.notify_all();
}

bool ServiceShutdown::Stopping() {
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.m);
  return s.stopping;
}

void ServiceShutdown::Close() { accepting = false; }

bool ServiceShutdown::Accepting() { return accepting; }

bool ServiceShutdown::Accepting(unsigned started) { return accepting && run == started; }

bool ServiceShutdown::Pause(unsigned ms) {
  State& s = Shared();
  std::unique_lock<std::mutex> lock(s.m);
  return !s.stopped.wait_for(lock, std::chrono::milliseconds(ms), [&] { return s.stopping; });
}

bool ServiceShutdown::Register(int fd) {
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.m);
  if (s.stopping) return false;
  s.sockets.insert(fd);
  return true;
}

void ServiceShutdown::Unregister(int fd) {
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.m);
  s.sockets.erase(fd);
}

ServiceSocket::ServiceSocket(int fd) : fd_(fd) {
  if (fd_.Valid() && !ServiceShutdown::Register(fd_.Get())) fd_.Reset();
}

void ServiceSocket::Reset() {
  if (fd_.Valid()) ServiceShutdown::Unregister(fd_.Get());
  fd_.Reset();
}

}  // namespace tolvane

std::atomic<uint8_t> exitThread{0};
