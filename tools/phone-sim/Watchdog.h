// The overall --timeout: after that many seconds the phone notes it in the transcript and
// ends with exit status 3, wherever it was waiting, so that no test can hang on it.
#pragma once
#include <cstdint>

#include "Transcript.h"

namespace phonesim {

constexpr int kExitTimeout = 3;

// Does nothing for 0 seconds. The watchdog thread runs until the process ends.
void StartWatchdog(uint32_t seconds, Transcript& transcript);

}  // namespace phonesim
