// SPDX-License-Identifier: LGPL-2.1-or-later
// The token's PIN flags follow what the card last said about the PIN. Called with the
// module lock held.
#pragma once
#include <cstdint>

// The card took the PIN (a login or a signature): no warning flag is left.
void NoteCardAcceptedPin();
// The card refused the PIN with `triesLeft` tries left (when `known`): one left is the
// final try, none is locked, more is a low count (a wrong PIN has been entered).
void NoteCardRefusedPin(uint32_t triesLeft, bool known);
// The card reported the PIN blocked.
void NoteCardBlockedPin();
