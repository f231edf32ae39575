// SPDX-License-Identifier: LGPL-2.1-or-later
#include "WizardSettings.h"

namespace {

// GUI thread only.
TransportPortsSource portsSource = nullptr;

}  // namespace

void SetTransportPortsSource(TransportPortsSource source) { portsSource = source; }

// With no source set, the struct's own initialisers apply: wifiPort 0 and usbPort 9500.
TransportPorts CurrentTransportPorts() { return portsSource ? portsSource() : TransportPorts{}; }
