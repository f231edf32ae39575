// SPDX-License-Identifier: LGPL-2.1-or-later
// The unit tests bind the service's rendezvous path: each test process takes a private /tmp
// first (before any thread starts).
#include "PrivateTmp.h"

namespace {
const bool privateTmp = testsupport::UsePrivateTmp();
}  // namespace
