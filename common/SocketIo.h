// SPDX-License-Identifier: LGPL-2.1-or-later
// Small socket helpers shared by both deliverables. Every send passes MSG_NOSIGNAL: a peer
// that went away must never raise SIGPIPE in our process or in the host application.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace tolvane {

// One send call; true when all n bytes were taken.
bool SendOnce(int fd, const void* data, size_t n);

// Receives exactly n bytes, going on after interruptions and partial reads.
// False on end of stream or a socket error.
bool ReceiveAll(int fd, void* buf, size_t n);

// Accepts one connection (close-on-exec), going on after interruptions and connections
// that were aborted while queued. The new descriptor, or -1 with errno set.
int AcceptOne(int listener);

// True when the peer of a connected AF_UNIX socket runs under our own user id.
bool PeerIsSameUser(int fd);

}  // namespace tolvane
