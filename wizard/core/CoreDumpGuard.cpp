// SPDX-License-Identifier: LGPL-2.1-or-later
#include "CoreDumpGuard.h"

#include <sys/prctl.h>
#include <sys/resource.h>

// Applies both process-wide settings, the second even when the first fails, and reports whether
// both succeeded.
bool KeepSecretsOutOfCoreDumps() {
  const rlimit none{0, 0};
  const bool noCore = ::setrlimit(RLIMIT_CORE, &none) == 0;
  const bool notDumpable = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
  return noCore && notDumpable;
}
