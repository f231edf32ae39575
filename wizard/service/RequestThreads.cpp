// SPDX-License-Identifier: LGPL-2.1-or-later
#include "RequestThreads.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvane::service {

namespace {

// One idle thread's mailbox: the request handed to it, under the cache's lock.
struct Slot {
  std::condition_variable handed;
  std::unique_ptr<RequestStart> request;
};

struct Cache {
  std::mutex m;
  std::vector<Slot*> idle;  // the most recently idle last: it is handed the next request
};

// Never destroyed: idle threads may still wait in it while the process runs its exit
// handlers.
Cache& Shared() {
  static Cache* cache = new Cache;
  return *cache;
}

// Waits for the next request as an idle thread; null when none came within kIdleLife or
// the cache holds enough idle threads already.
std::unique_ptr<RequestStart> NextRequest(Slot& slot) {
  Cache& c = Shared();
  std::unique_lock<std::mutex> lock(c.m);
  if (c.idle.size() >= RequestThreads::kMaxIdle) return nullptr;
  c.idle.push_back(&slot);
  if (!slot.handed.wait_for(lock, RequestThreads::kIdleLife, [&] { return slot.request != nullptr; })) {
    c.idle.erase(std::find(c.idle.begin(), c.idle.end(), &slot));
    return nullptr;
  }
  return std::move(slot.request);
}

void ServeRequests(std::unique_ptr<RequestStart> request) {
  Slot slot;
  while (request) {
    ServeOnThread(*request);
    request.reset();  // the connection closes before the thread waits for more
    request = NextRequest(slot);
  }
}

}  // namespace

bool RequestThreads::Run(std::unique_ptr<RequestStart> request) {
  Cache& c = Shared();
  {
    std::lock_guard<std::mutex> lock(c.m);
    if (!c.idle.empty()) {
      Slot* slot = c.idle.back();
      c.idle.pop_back();
      slot->request = std::move(request);
      slot->handed.notify_one();
      return true;
    }
  }
  try {
    std::thread(ServeRequests, std::move(request)).detach();
    return true;
  } catch (...) {
    return false;  // the request went with the failed start
  }
}

}  // namespace tolvane::service
