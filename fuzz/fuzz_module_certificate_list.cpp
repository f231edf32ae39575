// SPDX-License-Identifier: LGPL-2.1-or-later
// The module's reading of the service's certificate list (the body of the final reply).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "RuvoPKCS11_KeyObjects.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  std::vector<OBJECT_INFO> objects;
  const bool built = BuildKeyObjects(data, size, objects);
  if (!built && !objects.empty()) std::abort();  // a refused list builds nothing
  // Three objects per usable certificate, handled 1, 2, 3, ... in order.
  if (objects.size() % 3 != 0) std::abort();
  for (size_t i = 0; i < objects.size(); ++i) {
    if (objects[i].handle != i + 1 || objects[i].attributes.empty()) std::abort();
  }
  return 0;
}
