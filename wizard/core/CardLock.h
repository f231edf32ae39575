// The card lock: serialises every request of the local service. A worker takes it once it
// has read its request and keeps it until its reply is sent and its result stored, through
// the phone's work and the user's dialogs. Timed, so that shut-down can wait for it with a
// bound.
#pragma once
#include <mutex>

extern std::timed_mutex hMutex;
