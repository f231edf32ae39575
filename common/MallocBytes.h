// SPDX-License-Identifier: LGPL-2.1-or-later
// Owns a byte buffer that a C-style interface handed out with malloc/calloc (the caller
// releases it) and frees it on every path.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace tolvane {

struct FreeDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
};
using MallocBytes = std::unique_ptr<uint8_t, FreeDeleter>;

}  // namespace tolvane
