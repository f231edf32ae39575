// SPDX-License-Identifier: LGPL-2.1-or-later
// The request worker: binds the client path a module named, serves exactly one request on
// it under the card lock, and cleans up.
#pragma once
#include <future>
#include <memory>

#include "ClientPathListener.h"
#include "LocalLink.h"

namespace tolvane::service {

struct WorkerStart {
  char clientPath[CLIENT_PATH_SIZE] = {};  // the worker's own copy
  std::promise<void> listening;  // told once the client path listens (or could not)
  // The client path's socket when the listener has opened it already (it does, so that the
  // module need not wait for this thread to start); null: the worker opens it itself.
  std::unique_ptr<ClientPathListener> opened;
};

// The worker thread function (detached, never joined).
void ThreadPKCS11client(std::unique_ptr<WorkerStart> start);

}  // namespace tolvane::service
