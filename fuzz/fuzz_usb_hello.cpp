// SPDX-License-Identifier: LGPL-2.1-or-later
// The phone's plain hello on a USB connection: the payload after its u32 length.
#include <cstdint>
#include <cstdlib>

#include "FrameLimits.h"
#include "ResultCodes.h"
#include "UsbHello.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > tolvane::kMaxUsbHello) return 0;  // the transport refuses longer hellos unread
  UsbHello hello;
  if (ParseUsbHello(data, size, hello) != tolvane::RESULT_OK) return 0;
  // An accepted hello points inside the payload and fits the 260-byte device buffer.
  if (hello.descriptionLength > kMaxDeviceDescription) std::abort();
  if (hello.descriptionLength != 0 &&
      (hello.description < data || hello.description + hello.descriptionLength > data + size)) {
    std::abort();
  }
  return 0;
}
