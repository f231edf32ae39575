// SPDX-License-Identifier: LGPL-2.1-or-later
#include "LocalLink.h"

#include <cstring>

namespace tolvane {

bool IsValidClientPath(const char* path, size_t size) {
  if (path == nullptr || size < kClientPathSize) return false;
  if (std::memcmp(path, "/tmp/", 5) != 0) return false;
  for (size_t i = 5; i < 5 + kClientPathDigits; ++i) {
    if (path[i] < '0' || path[i] > '9') return false;
  }
  return path[5 + kClientPathDigits] == '\0';
}

}  // namespace tolvane
