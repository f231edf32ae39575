// SPDX-License-Identifier: LGPL-2.1-or-later
// The key's label as the service expects it in a signature request: one 16-bit unit per
// label byte, converted in the process locale.
#pragma once
#include <cstddef>

// For each of the `length` label bytes, converts the text starting at that byte with
// mbrtoc16 into the next unit; a byte that does not start a complete character leaves its
// unit 0. `out` holds `length` units, zero-filled by the caller.
void mbsto16cs(char16_t* out, const char* label, size_t length);
