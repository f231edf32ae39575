// SPDX-License-Identifier: LGPL-2.1-or-later
// The overall --timeout: after that many seconds the phone notes it in the transcript and
// ends with exit status 3, wherever it was waiting, so that no test can hang on it.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "Transcript.h"

namespace phonesim {

constexpr int kExitTimeout = 3;

// Does nothing for 0 seconds. Destroy it before the transcript: the destructor stops the
// thread and waits for it, so the thread never writes to a transcript that is gone.
class Watchdog {
 public:
  Watchdog(uint32_t seconds, Transcript& transcript);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  void Run(uint32_t seconds);

  Transcript& transcript_;
  std::mutex lock_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace phonesim
