// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ToolkitLanguage.h"

#include <clocale>
#include <cstdlib>
#include <cstring>

namespace tolvane {

void UseSpanishToolkitTexts() {
  // gettext prefers LANGUAGE to the locale's own language, except in the plain C locale,
  // which it never translates: there the messages take the C locale's UTF-8 form instead
  // (the character type, which text conversions use, stays as the user set it).
  ::setenv("LANGUAGE", "es", 1);
  std::setlocale(LC_ALL, "");
  const char* messages = std::setlocale(LC_MESSAGES, nullptr);
  if (!messages || std::strcmp(messages, "C") == 0 || std::strcmp(messages, "POSIX") == 0) {
    std::setlocale(LC_MESSAGES, "C.UTF-8");
  }
}

}  // namespace tolvane
