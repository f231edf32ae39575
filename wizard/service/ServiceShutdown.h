// SPDX-License-Identifier: LGPL-2.1-or-later
// Lets StopThread end the local service promptly even while requests are in progress.
// Every socket of the listener and of the workers is registered here while it is in use,
// so that shutting them down wakes a blocked accept or receive at once; the service's own
// pauses end early too. After shut-down the results of late workers no longer belong to
// pApp: workers check Accepting() under the card lock before they touch it.
#pragma once
#include <atomic>
#include <cstdint>
#include <utility>

#include "UniqueFd.h"

namespace tolvane {

class ServiceShutdown {
 public:
  // StartThread: the service serves again, as a new run (requests of an earlier run that
  // are still on their way never act in this one).
  static void Open();
  // The current run, for a request to carry from its start.
  static unsigned Run();
  // StopThread: from now on every registered socket is shut down and new ones refused.
  static void Begin();
  static bool Stopping();
  // StopThread, holding the card lock: requests that get the lock later do nothing.
  static void Close();
  static bool Accepting();
  // Accepting, and still the run the request started in.
  static bool Accepting(unsigned run);

  // Sleeps up to `ms` milliseconds; false when the service began stopping meanwhile.
  static bool Pause(unsigned ms);

 private:
  friend class ServiceSocket;
  static bool Register(int fd);
  static void Unregister(int fd);
};

// A socket of the service, registered for shut-down while it is open. Registration fails
// (Valid() false, the descriptor closed) once the service is stopping.
class ServiceSocket {
 public:
  ServiceSocket() = default;
  explicit ServiceSocket(int fd);
  ~ServiceSocket() { Reset(); }
  ServiceSocket(const ServiceSocket&) = delete;
  ServiceSocket& operator=(const ServiceSocket&) = delete;
  // The registration follows the descriptor.
  ServiceSocket(ServiceSocket&& other) noexcept : fd_(std::move(other.fd_)) {}
  ServiceSocket& operator=(ServiceSocket&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::move(other.fd_);
    }
    return *this;
  }

  int Get() const { return fd_.Get(); }
  bool Valid() const { return fd_.Valid(); }
  void Reset();

 private:
  UniqueFd fd_;
};

}  // namespace tolvane

// Non-zero from StopThread on: the listener's loops end (written by the GUI thread).
extern std::atomic<uint8_t> exitThread;
