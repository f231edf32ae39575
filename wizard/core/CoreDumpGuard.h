// SPDX-License-Identifier: LGPL-2.1-or-later
// The wizard holds the channel key and, for moments, the card PIN. A crash must leave no
// core file with them, and no other process of the user may attach to it and read them.
#pragma once

// Sets the core file limit to 0 (soft and hard) and marks the process non-dumpable.
// True when both took effect.
bool KeepSecretsOutOfCoreDumps();
