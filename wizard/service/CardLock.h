// SPDX-License-Identifier: LGPL-2.1-or-later
// The card lock: serialises the requests of the local service. A worker takes it once it
// has read its request and keeps it until its reply is sent and its result stored, through
// the phone's work and the user's dialogs. Requests that need no phone exchange (probes,
// certificates) do not wait for it while it is busy (ServiceSnapshot).
#pragma once
#include <chrono>
#include <mutex>

extern std::mutex hMutex;

// Takes the card lock if it comes free within `bound` (shut-down must not wait for ever).
// The caller unlocks it when true.
bool TakeCardLockWithin(std::chrono::milliseconds bound);
