// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ServiceSnapshot.h"

#include <cstdlib>
#include <mutex>

#include "CardOperations.h"

namespace tolvane::service {

namespace {

struct State {
  std::mutex m;
  uint32_t result = 0;      // the last result stored under the card lock
  bool resultLeft = false;  // a request answered without the card lock left `left`
  uint32_t left = 0;
  bool hasList = false;
  std::vector<uint8_t> list;
};

// Never destroyed: detached workers may still answer while the process runs its exit
// handlers.
State& Shared() {
  static State* state = new State;
  return *state;
}

// Under the snapshot's lock: a left result becomes the last one.
void ApplyLeft(State& s, CardOperations& app) {
  if (!s.resultLeft) return;
  s.result = s.left;
  app.SetLastError(s.result);
  s.resultLeft = false;
}

}  // namespace

void ServiceSnapshot::Start(CardOperations& app) {
  uint8_t* raw = nullptr;
  uint32_t length = 0;
  const uint32_t result = app.GetAvailableCertificate(&raw, &length);
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.m);
  s.result = result;
  s.resultLeft = false;
  s.hasList = raw != nullptr;
  s.list.assign(raw, raw + (raw ? length : 0));
  std::free(raw);
}

void ServiceSnapshot::Clear() {
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.m);
  s.hasList = false;
  s.list.clear();
}

void ServiceSnapshot::StoreList(const uint8_t* list, uint32_t length) {
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.m);
  s.hasList = true;
  s.list.assign(list, list + length);
}

void ServiceSnapshot::TakeOver(CardOperations& app) {
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.m);
  ApplyLeft(s, app);
}

void ServiceSnapshot::StoreResult(CardOperations& app, uint32_t result) {
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.m);
  s.result = result;
  app.SetLastError(result);
  // Left while this request held the card lock (TakeOver applied any earlier one).
  ApplyLeft(s, app);
}

void ServiceSnapshot::LeaveResult(uint32_t result) {
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.m);
  s.left = result;
  s.resultLeft = true;
}

bool ServiceSnapshot::Certificates(uint32_t& status, std::vector<uint8_t>& list) {
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.m);
  if (!s.hasList) return false;
  status = s.resultLeft ? s.left : s.result;
  list = s.list;
  return true;
}

}  // namespace tolvane::service
