// SPDX-License-Identifier: LGPL-2.1-or-later
// Records and addresses of the local link between the PKCS#11 module and the wizard's service.
// Integers are in host order: both ends run on the same machine.
#pragma once
#include <cstddef>
#include <cstdint>

namespace tolvane {

struct _RUVO_COMMAND_DATA {
  uint32_t command;
  uint32_t pinMode;
  uint32_t labelLength;
  uint32_t dataLength;
};
static_assert(sizeof(_RUVO_COMMAND_DATA) == 16, "request header is 16 bytes on the wire");

struct _STATUS_HEADER {
  uint32_t status;
  uint32_t length;
};
static_assert(sizeof(_STATUS_HEADER) == 8, "status header is 8 bytes on the wire");

// A build of the module for the benchmark's protocol-floor server names another path, so that
// both servers run side by side; every product build uses the one fixed path.
#ifndef TOLVANE_RENDEZVOUS_PATH
#define TOLVANE_RENDEZVOUS_PATH "/tmp/ruvoWizard_service.socket"
#endif
constexpr const char kRendezvousSocketPath[] = TOLVANE_RENDEZVOUS_PATH;

// "/tmp/" + 20 decimal digits + a terminating zero byte.
constexpr size_t kClientPathSize = 26;
constexpr size_t kClientPathDigits = 20;

// The longest PIN the service's buffer holds (plus a terminator).
constexpr size_t kMaxPinLength = 16;

// The final reply of a failed request: {code, 4} and nothing after it.
constexpr uint32_t kErrorReplyLength = 4;

// True when `path` (up to kClientPathSize bytes) is exactly "/tmp/" followed by
// 20 decimal digits and a zero byte: the only names the service creates and removes.
bool IsValidClientPath(const char* path, size_t size);

}  // namespace tolvane
