// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ClientPathListener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "ServiceEndpoint.h"

namespace tolvane::service {

ClientPathListener::ClientPathListener(const char* path, ClientPathPool* pool) {
  std::memcpy(path_, path, sizeof(path_));
  path_[sizeof(path_) - 1] = '\0';
  if (pool != nullptr) lent_ = pool->Lend(path_);
  if (lent_ >= 0) {
    pool_ = pool;
    bound_ = listening_ = true;
    return;
  }
  socket_ = ServiceSocket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  listening_ = socket_.Valid() && ListenOwnerOnly(socket_.Get(), path_, bound_);
}

ClientPathListener::~ClientPathListener() {
  if (lent_ >= 0) {
    // The name first: no module reaches the listener through it once it is lent again.
    ::unlink(path_);
    pool_->GiveBack(lent_);
    return;
  }
  socket_.Reset();
  if (bound_) ::unlink(path_);
}

}  // namespace tolvane::service
