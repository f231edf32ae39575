// SPDX-License-Identifier: LGPL-2.1-or-later
// The module's constant records, the function table and the operations on the whole state
// (its records: token/RuvoPKCS11_StateRecords.h).
#pragma once
#include <cstddef>

#include "pk11_cryptoki.h"
#include "token/RuvoPKCS11_StateRecords.h"

// The one slot: "RUVO" read as a big-endian number.
constexpr CK_SLOT_ID kSlotId = 0x5255564F;

extern const CK_VERSION version;
extern const CK_VERSION libraryVersion;
extern const CK_VERSION slothwversion;
extern const CK_VERSION slotfwversion;
extern const CK_INFO info;
extern const CK_SLOT_INFO slotInfo;
extern CK_FUNCTION_LIST functionList;

// Copies `text` into a fixed-width Cryptoki text field and fills the rest with blanks.
void PadText(CK_UTF8CHAR* field, size_t width, const char* text);

// Wipes the cached PIN with a wipe the compiler cannot drop.
void ClearCachedPin();

// Ends the login: the cached PIN is wiped and every open session becomes public.
void EndLogin();

// Forgets everything: closes kept login connections, wipes the PIN, drops sessions and
// objects, and leaves the record as it is at load. With the module lock held.
void ResetModuleState();
