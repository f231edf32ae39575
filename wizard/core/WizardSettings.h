// SPDX-License-Identifier: LGPL-2.1-or-later
// The wizard's settings that the core object needs: the ports its transports use. The
// wizard's window holds them (loaded from the settings file) and hands down where to read
// them when it is made.
#pragma once
#include <cstdint>

struct TransportPorts {
  int32_t wifiPort = 0;    // 0: any free port
  int32_t usbPort = 9500;
};

// GUI thread. The defaults while nothing was handed down.
TransportPorts CurrentTransportPorts();

using TransportPortsSource = TransportPorts (*)();
void SetTransportPortsSource(TransportPortsSource source);
