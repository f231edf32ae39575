// SPDX-License-Identifier: LGPL-2.1-or-later
#include "PairingPeer.h"

namespace tolvane {

namespace {

std::atomic<PairingPeer*> currentPeer{nullptr};

}  // namespace

void SetPairingPeer(PairingPeer* peer) { currentPeer = peer; }

PairingPeer* CurrentPairingPeer() { return currentPeer.load(); }

}  // namespace tolvane
