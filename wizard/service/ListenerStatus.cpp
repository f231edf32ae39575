// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ListenerStatus.h"

#include <atomic>
#include <mutex>

namespace tolvane::service {

namespace {

struct State {
  std::mutex m;
  std::function<void()> onStopped;
};

// Never destroyed: the listener thread may give up while the process runs its exit handlers.
State& Shared() {
  static State* state = new State;
  return *state;
}

std::atomic<bool> gaveUp{false};

}  // namespace

bool ListenerStatus::StoppedByItself() { return gaveUp; }

void ListenerStatus::OnStoppedByItself(std::function<void()> onStopped) {
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.m);
  s.onStopped = std::move(onStopped);
}

void ListenerStatus::Started() { gaveUp = false; }

void ListenerStatus::GaveUp() {
  gaveUp = true;
  std::function<void()> call;
  {
    State& s = Shared();
    std::lock_guard<std::mutex> lock(s.m);
    call = s.onStopped;
  }
  if (call) call();
}

}  // namespace tolvane::service
