#include "Watchdog.h"

#include <unistd.h>

#include <chrono>
#include <thread>

namespace phonesim {

void StartWatchdog(uint32_t seconds, Transcript& transcript) {
  if (seconds == 0) return;
  std::thread([seconds, &transcript] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    transcript.Event("timeout");
    ::_exit(kExitTimeout);  // the main thread may be blocked in any system call
  }).detach();
}

}  // namespace phonesim
