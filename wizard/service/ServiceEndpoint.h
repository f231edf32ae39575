// SPDX-License-Identifier: LGPL-2.1-or-later
// Binding the service's AF_UNIX sockets: the rendezvous socket and the client paths.
#pragma once
#include <sys/un.h>

namespace tolvane {

// The full AF_UNIX address record (family, then the zero-filled 108-byte path field) with
// `path` copied in as plain text, at most 107 characters.
sockaddr_un MakeUnixAddress(const char* path);

// Binds the stream socket `fd` to `path` and listens (backlog 5 unless told). The file is
// created owner-only from its first moment (the socket's mode is set before bind). `bound`
// tells whether the bind succeeded, so that the caller removes the file it created.
bool ListenOwnerOnly(int fd, const char* path, bool& bound, int backlog = 5);

}  // namespace tolvane
