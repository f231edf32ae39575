// SPDX-License-Identifier: LGPL-2.1-or-later
#include "CDlgWizard.h"

// Copies both ports from the current wizard; without one, a default-constructed TransportPorts is
// returned.
TransportPorts WizardTransportPorts() {
  TransportPorts ports;
  if (pDlgWizard) {
    ports.wifiPort = pDlgWizard->wifiPort;
    ports.usbPort = pDlgWizard->usbPort;
  }
  return ports;
}
