// SPDX-License-Identifier: LGPL-2.1-or-later
// Carrying out one request of the local link. The listener's event loop reads each request
// header and answers what needs no card work itself (AnswerInLoop); login and signature
// requests, and requests that must wait for the card lock, run on a thread of their own
// from the request thread cache (ServeOnThread).
#pragma once
#include <future>
#include <memory>

#include "ClientPathListener.h"
#include "LocalLink.h"
#include "ServiceShutdown.h"

namespace tolvane::service {

// A request whose header has been read, handed from the event loop to a request thread.
struct RequestStart {
  ServiceSocket connection;
  _RUVO_COMMAND_DATA header{};
  unsigned run = 0;  // the service's run it arrived in (ServiceShutdown::Run)
};

// The result of a request that ran no operation (no connection on the client path: 0; a
// header that did not come: 13). Never waits for the card lock, never writes under a
// request in progress (it then follows that request's result).
void StoreResultWithoutOperation(uint32_t result, unsigned run);

// The event loop's part: true when the request is done (a probe, an unknown command, a
// certificate request answered at once); false when it needs a thread (login, signature, a
// payload to read, or a certificate request that must wait for the card lock).
bool AnswerInLoop(int connection, const _RUVO_COMMAND_DATA& header, unsigned run);

// A request thread's part: reads the payload, takes the card lock and carries the request
// out. Catches everything.
void ServeOnThread(RequestStart& request);

// A whole request on one client path, on the calling thread: binds the path, waits (at most
// kClientWait) for the one connection, reads the header and serves it. For callers that
// drive a single request themselves.
struct WorkerStart {
  char clientPath[kClientPathSize] = {};  // the worker's own copy
  std::promise<void> listening;  // told once the client path listens (or could not)
};
void ThreadPKCS11client(std::unique_ptr<WorkerStart> start);

// A test may widen the moment right after a final reply went out, before the request lets
// the card lock go (called with the reply's status on the request's thread). Null: none.
using AfterFinalReply = void (*)(uint32_t status);
void SetAfterFinalReplyForTests(AfterFinalReply hook);

}  // namespace tolvane::service
