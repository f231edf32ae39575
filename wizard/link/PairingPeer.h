// SPDX-License-Identifier: LGPL-2.1-or-later
// What a transport shows and asks while it pairs: the QR code, the cable picture and the
// question that lets the phone allow USB debugging. The wizard's window answers; it hands
// itself down when it is made. With no peer nothing is shown and the question is refused.
#pragma once
#include <atomic>
#include <cstdint>

namespace tolvane {

class PairingPeer {
 public:
  // GUI thread. `raster`: the QR symbol's RGB raster (QrRaster.h) of `modules` modules;
  // null with 0 modules for an empty picture.
  virtual void ShowQrSymbol(const uint8_t* raster, unsigned size, unsigned modules) = 0;
  // GUI thread: the picture of the cable, while USB pairing waits for the phone.
  virtual void ShowCablePicture() = 0;
  // The pairing worker: blocks until the user answered; -5 for OK, -6 promptly once
  // *cancelled is true.
  virtual int AskUsbAuthorization(const std::atomic<bool>* cancelled) = 0;

 protected:
  ~PairingPeer() = default;
};

// The window's constructor and destructor (GUI thread); read by the transports.
void SetPairingPeer(PairingPeer* peer);
PairingPeer* CurrentPairingPeer();

}  // namespace tolvane
