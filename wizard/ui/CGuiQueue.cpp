// SPDX-License-Identifier: LGPL-2.1-or-later
#include "CGuiQueue.h"

#include <utility>

CGuiQueue::CGuiQueue() { wakeUp.connect([this] { Drain(); }); }

void CGuiQueue::Post(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    pending.push_back(std::move(work));
  }
  wakeUp.emit();
}

void CGuiQueue::Drain() {
  for (;;) {
    std::function<void()> next;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (pending.empty()) return;
      next = std::move(pending.front());
      pending.pop_front();
    }
    // Run outside the lock: the work may post more.
    next();
  }
}
