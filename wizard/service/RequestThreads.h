// SPDX-License-Identifier: LGPL-2.1-or-later
// The cache of request threads: login and signature requests wait for people and for the
// phone, so each runs on a thread of its own; a thread that has finished its request waits a
// while for the next one instead of ending, so that a burst of requests does not pay for a new
// thread each. Idle threads beyond a few end at once, the others after kIdleLife.
#pragma once
#include <chrono>
#include <memory>

#include "ThreadPKCS11client.h"
#include "Timeouts.h"

namespace tolvane::service {

class RequestThreads {
 public:
  static constexpr std::chrono::seconds kIdleLife = kRequestThreadIdleLife;
  static constexpr unsigned kMaxIdle = 8;

  // Serves `request` (ServeOnThread) on an idle thread, or on a new one. False when no thread
  // could be had; the request is then dropped (its connection closed).
  static bool Run(std::unique_ptr<RequestStart> request);
};

}  // namespace tolvane::service
