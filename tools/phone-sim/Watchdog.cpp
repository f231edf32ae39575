// SPDX-License-Identifier: LGPL-2.1-or-later
#include "Watchdog.h"

#include <unistd.h>

#include <chrono>

namespace phonesim {

Watchdog::Watchdog(uint32_t seconds, Transcript& transcript) : transcript_(transcript) {
  if (seconds != 0) thread_ = std::thread(&Watchdog::Run, this, seconds);
}

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  stop_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Watchdog::Run(uint32_t seconds) {
  std::unique_lock<std::mutex> guard(lock_);
  if (stop_.wait_for(guard, std::chrono::seconds(seconds), [this] { return stopping_; })) return;
  // Still under the lock: the destructor (and so the transcript's end) waits for the exit.
  transcript_.Event("timeout");
  ::_exit(kExitTimeout);  // the main thread may be blocked in any system call
}

}  // namespace phonesim
