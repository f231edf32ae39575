// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ClientPathListener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "ServiceEndpoint.h"

namespace tolvane::service {

ClientPathListener::ClientPathListener(const char* path)
    : socket_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
  std::memcpy(path_, path, sizeof(path_));
  path_[sizeof(path_) - 1] = '\0';
  listening_ = socket_.Valid() && ListenOwnerOnly(socket_.Get(), path_, bound_);
}

ClientPathListener::~ClientPathListener() {
  socket_.Reset();
  if (bound_) ::unlink(path_);
}

}  // namespace tolvane::service
