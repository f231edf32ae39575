// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ServiceSnapshot.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "CardOperations.h"
#include "MallocBytes.h"

namespace tolvane::service {

namespace {

struct State {
  std::mutex m;
  uint32_t result = 0;      // the last result stored under the card lock
  bool resultLeft = false;  // a request answered without the card lock left `left`
  uint32_t left = 0;
  // Shared with the replies being sent from it: the lock is held only to swap or copy the
  // pointer, never while a list is copied or sent.
  std::shared_ptr<const std::vector<uint8_t>> list;
};

bool SameBytes(const std::vector<uint8_t>* known, const uint8_t* list, uint32_t length) {
  return known != nullptr && known->size() == length &&
         (length == 0 || std::memcmp(known->data(), list, length) == 0);
}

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
  MallocBytes made(raw);
  std::shared_ptr<const std::vector<uint8_t>> list;
  if (made) list = std::make_shared<const std::vector<uint8_t>>(raw, raw + length);
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.m);
  s.result = result;
  s.resultLeft = false;
  s.list = std::move(list);
}

void ServiceSnapshot::Clear() {
  State& s = Shared();
  std::shared_ptr<const std::vector<uint8_t>> dropped;
  std::lock_guard<std::mutex> lock(s.m);
  dropped.swap(s.list);
}

void ServiceSnapshot::StoreList(const uint8_t* list, uint32_t length) {
  State& s = Shared();
  std::shared_ptr<const std::vector<uint8_t>> known;
  {
    std::lock_guard<std::mutex> lock(s.m);
    known = s.list;
  }
  // The list mostly stays as it was read at pairing: nothing to copy then.
  if (SameBytes(known.get(), list, length)) return;
  auto fresh = std::make_shared<const std::vector<uint8_t>>(list, list + length);
  std::lock_guard<std::mutex> lock(s.m);
  s.list.swap(fresh);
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

bool ServiceSnapshot::Certificates(uint32_t& status, std::shared_ptr<const std::vector<uint8_t>>& list) {
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.m);
  if (!s.list) return false;
  status = s.resultLeft ? s.left : s.result;
  list = s.list;
  return true;
}

}  // namespace tolvane::service
