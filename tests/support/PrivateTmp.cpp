// SPDX-License-Identifier: LGPL-2.1-or-later
// The service binds fixed paths under /tmp. Each test process takes a /tmp of its own
// first, before any thread starts (PrivateTmp.h). The display and the session bus stay
// reachable: their sockets are abstract ones.
#include "PrivateTmp.h"

namespace {
const bool privateTmp = testsupport::UsePrivateTmp();
}  // namespace
