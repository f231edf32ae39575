// SPDX-License-Identifier: LGPL-2.1-or-later
#include "link/RuvoPKCS11_LabelWidening.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cuchar>
#include <cwchar>

void mbsto16cs(char16_t* out, const char* label, size_t length) {
  std::mbstate_t state{};
  for (size_t i = 0; i < length; ++i) {
    size_t look = std::min<size_t>(MB_CUR_MAX, length - i);
    char16_t unit = 0;
    size_t r = std::mbrtoc16(&unit, label + i, look, &state);
    if (r == size_t(-1) || r == size_t(-2)) {
      // Not the start of a complete character: the state is unspecified after that.
      state = std::mbstate_t{};
      continue;
    }
    out[i] = unit;
  }
}
