// SPDX-License-Identifier: LGPL-2.1-or-later
// The local service's listener thread: owns the rendezvous socket and starts one request
// worker per module connection.
#pragma once
#include <future>

namespace tolvane::service {

// The listener thread function. `ready` (a std::promise<bool>*) is told true once the
// rendezvous socket listens, false when the listener could not set it up and ended.
// Ends when accept fails, which StopThread brings about; returns 0.
unsigned SynchronousIoWorker(void* ready);

}  // namespace tolvane::service
