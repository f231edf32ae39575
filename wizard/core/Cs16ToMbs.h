// SPDX-License-Identifier: LGPL-2.1-or-later
// Narrows a UTF-16 certificate name into the module's label: exactly one byte per code unit.
#pragma once
#include <cstddef>

// Each unit goes through c16rtomb in the process locale (one conversion state for the
// whole label) and its first output byte lands at the unit's position: ASCII is copied
// unchanged, a longer multibyte form keeps its first byte, and a unit without output (a
// failed conversion, the first half of a surrogate pair) leaves a zero byte.
void cs16tombs(char* destination, const char16_t* source, size_t units);
