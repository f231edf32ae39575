// SPDX-License-Identifier: LGPL-2.1-or-later
// The transports' ports as the wizard's settings give them (defaults when no wizard exists).
#pragma once
#include <cstdint>

struct TransportPorts {
  int32_t wifiPort = 0;    // 0: any free port
  int32_t usbPort = 9500;
};

TransportPorts CurrentTransportPorts();
