// SPDX-License-Identifier: LGPL-2.1-or-later
// The local service's listener thread: owns the rendezvous socket and runs the event loop
// that reads every module connection's rendezvous and request header (ServiceLoop).
#pragma once
#include <future>

namespace tolvane::service {

// The listener thread function. `ready` (a std::promise<bool>*) is told true once the
// rendezvous socket listens, false when the listener could not set it up and ended.
// Ends when StopThread asks it to, or when it cannot go on (ListenerStatus then tells);
// returns 0.
unsigned SynchronousIoWorker(void* ready);

}  // namespace tolvane::service
