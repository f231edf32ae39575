// SPDX-License-Identifier: LGPL-2.1-or-later
// The socket the service accepts a request's one connection on, reachable at the client path
// the module named. The listener opens it before it closes the rendezvous connection, so the
// module's first connection attempt finds it listening. Non-blocking: the listener's event
// loop accepts on it when it is ready, never waits in accept.
#pragma once
#include "ClientPathPool.h"
#include "LocalLink.h"
#include "ServiceShutdown.h"

namespace tolvane::service {

class ClientPathListener {
 public:
  // Makes `path` reach a listener: one lent by `pool` when it has one free, else a socket of
  // its own bound to `path` (owner only, backlog 5).
  explicit ClientPathListener(const char* path, ClientPathPool* pool = nullptr);
  // Removes the path file, if this object made it (a file that was there before stays in
  // place), then closes its own socket or gives the lent one back.
  ~ClientPathListener();
  ClientPathListener(const ClientPathListener&) = delete;
  ClientPathListener& operator=(const ClientPathListener&) = delete;

  bool Listening() const { return listening_; }
  int Get() const { return lent_ >= 0 ? lent_ : socket_.Get(); }

 private:
  char path_[kClientPathSize] = {};
  ClientPathPool* pool_ = nullptr;
  int lent_ = -1;
  ServiceSocket socket_;
  bool bound_ = false;
  bool listening_ = false;
};

}  // namespace tolvane::service
