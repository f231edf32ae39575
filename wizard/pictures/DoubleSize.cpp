// SPDX-License-Identifier: LGPL-2.1-or-later
#include <iterator>

#include "Pictures.h"

namespace {

// Matched by the blob's address, not its bytes, so a copy of a picture finds no entry.
struct DoubleSize {
  const unsigned char* blob;
  const unsigned char* doubled;
  // A pointer, since the lengths are defined elsewhere and only their addresses are constants
  // here.
  const unsigned int* length;
};

// For logo this gives {logo_inline, logo_2x_inline, &logo_2x_inline_length}.
#define TOLVANE_DOUBLE(name) {name##_inline, name##_2x_inline, &name##_2x_inline_length},
const DoubleSize kDoubleSizes[] = {
    TOLVANE_DOUBLE(android)
    TOLVANE_DOUBLE(nfc)
    TOLVANE_DOUBLE(firefox)
    TOLVANE_DOUBLE(logo)
    TOLVANE_DOUBLE(gplay)
    TOLVANE_DOUBLE(wifi)
    TOLVANE_DOUBLE(usb)
    TOLVANE_DOUBLE(usb_wait)
    TOLVANE_DOUBLE(ruvo_bottom)
    TOLVANE_DOUBLE(ruvo_top)
    TOLVANE_DOUBLE(ruvo_up)
    TOLVANE_DOUBLE(nonewin)
    TOLVANE_DOUBLE(checkingwin)
    TOLVANE_DOUBLE(checkedwin)
    TOLVANE_DOUBLE(errorwin)
};
#undef TOLVANE_DOUBLE

}  // namespace

const unsigned char* DoubleSizeOf(const unsigned char* blob, unsigned* length) {
  for (const DoubleSize& entry : kDoubleSizes) {
    if (entry.blob != blob) continue;
    if (length) *length = *entry.length;
    return entry.doubled;
  }
  // *length keeps its old value here.
  return nullptr;
}
