// SPDX-License-Identifier: LGPL-2.1-or-later
// The socket the service accepts a request's one connection on, bound to the client path the
// module named. The listener opens it before it closes the rendezvous connection, so the
// module's first connection attempt finds it listening. Non-blocking: the listener's event
// loop accepts on it when it is ready, never waits in accept.
#pragma once
#include "LocalLink.h"
#include "ServiceShutdown.h"

namespace tolvane::service {

class ClientPathListener {
 public:
  // Creates the socket, binds it to `path` (owner only) and listens (backlog 5).
  explicit ClientPathListener(const char* path);
  // Closes the socket and removes the path file, if this object created it (a file that was
  // there before stays in place).
  ~ClientPathListener();
  ClientPathListener(const ClientPathListener&) = delete;
  ClientPathListener& operator=(const ClientPathListener&) = delete;

  bool Listening() const { return listening_; }
  int Get() const { return socket_.Get(); }

 private:
  char path_[kClientPathSize] = {};
  ServiceSocket socket_;
  bool bound_ = false;
  bool listening_ = false;
};

}  // namespace tolvane::service
