// SPDX-License-Identifier: LGPL-2.1-or-later
// Whose adb server our adb commands would talk to. The server is one per machine and
// port, shared with every local user: one started by someone else would see and forward
// our phone's traffic, so the wizard uses only a server of its own user.
#pragma once
#include <sys/types.h>

#include <string>

#include "TcpSocketTable.h"

// None: nothing listens yet (adb starts its server on our first command); Foreign: another
// user's, or one we cannot vouch for (not on this machine, a form we cannot check).
using AdbServerOwner = ListenerOwner;

// Where the adb tool reaches its server: ADB_SERVER_SOCKET when set ("tcp:PORT",
// "tcp:HOST:PORT", "localfilesystem:PATH"), else tcp port 5037 on loopback.
AdbServerOwner FindAdbServerOwner(const char* serverSocket, uid_t ours);

// The same for this process's environment and user.
AdbServerOwner CurrentAdbServerOwner();
