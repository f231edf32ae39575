// SPDX-License-Identifier: LGPL-2.1-or-later
#include "CardLock.h"

#include <thread>

std::mutex hMutex;

bool TakeCardLockWithin(std::chrono::milliseconds bound) {
  // Polled rather than a timed mutex: only shut-down waits with a bound, and a plain
  // mutex keeps the lock visible to the thread checkers.
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!hMutex.try_lock()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}
