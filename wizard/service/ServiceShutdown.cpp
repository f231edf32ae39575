// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ServiceShutdown.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace tolvane {

namespace {

// The registered sockets, spread over shards by descriptor: every request registers and
// unregisters a few sockets from whichever event loop serves it, and one lock for all of
// them made the loops wait for each other.
constexpr size_t kShards = 64;

struct alignas(64) Shard {
  std::mutex m;
  std::vector<int> sockets;
};

struct State {
  std::mutex m;  // the pauses' wake-up
  std::condition_variable stopped;
  Shard shards[kShards];
};

// Never destroyed: detached workers may still unregister their sockets while the process
// runs its exit handlers.
State& Shared() {
  static State* state = new State;
  return *state;
}

Shard& ShardOf(int fd) { return Shared().shards[size_t(fd) % kShards]; }

// Set before the shards are gone through: a socket registered after its shard was shut down
// sees it and is refused.
std::atomic<bool> stoppingNow{false};
std::atomic<bool> accepting{true};
std::atomic<unsigned> run{0};

}  // namespace

void ServiceShutdown::Open() {
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.m);
  stoppingNow = false;
  ++run;
  accepting = true;
}

unsigned ServiceShutdown::Run() { return run; }

void ServiceShutdown::Begin() {
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.m);
  stoppingNow = true;
  // shutdown, not close: the owners still close their descriptors, so no number is reused
  // under them.
  for (Shard& shard : s.shards) {
    std::lock_guard<std::mutex> shardLock(shard.m);
    for (int fd : shard.sockets) ::shutdown(fd, SHUT_RDWR);
  }
  s.stopped.notify_all();
}

bool ServiceShutdown::Stopping() { return stoppingNow; }

void ServiceShutdown::Close() { accepting = false; }

bool ServiceShutdown::Accepting() { return accepting; }

bool ServiceShutdown::Accepting(unsigned started) { return accepting && run == started; }

bool ServiceShutdown::Pause(unsigned ms) {
  State& s = Shared();
  std::unique_lock<std::mutex> lock(s.m);
  return !s.stopped.wait_for(lock, std::chrono::milliseconds(ms), [] { return stoppingNow.load(); });
}

bool ServiceShutdown::Register(int fd) {
  Shard& shard = ShardOf(fd);
  std::lock_guard<std::mutex> lock(shard.m);
  if (stoppingNow) return false;
  try {
    shard.sockets.push_back(fd);
  } catch (...) {
    return false;  // no memory: treated as refused, the descriptor is closed
  }
  return true;
}

void ServiceShutdown::Unregister(int fd) {
  Shard& shard = ShardOf(fd);
  std::lock_guard<std::mutex> lock(shard.m);
  auto& sockets = shard.sockets;
  for (size_t i = 0; i < sockets.size(); ++i) {
    if (sockets[i] != fd) continue;
    sockets[i] = sockets.back();
    sockets.pop_back();
    return;
  }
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
