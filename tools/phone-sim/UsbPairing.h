// SPDX-License-Identifier: LGPL-2.1-or-later
// The phone's side of the USB pairing: it listens on 127.0.0.1 (where the adb forward
// arrives), and on each connection sends the plain hello {u32 L}{version}{description}{x}{y},
// checks the PC's 32-byte key confirmation (SHA-256 of the agreed key) and answers the 8-byte
// verdict (byte 4: 0 accept, 1 refuse).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "Faults.h"
#include "KeyAgreement.h"
#include "PhoneCipher.h"
#include "Transcript.h"
#include "UniqueFd.h"

namespace phonesim {

struct UsbPairingSetup {
  uint16_t listenPort = 9500;
  uint32_t version = 43;
  std::string description;
  std::string readyFile;
  FaultOptions faults;
};

class UsbPairing {
 public:
  UsbPairing(const UsbPairingSetup& setup, EvpPkeyPtr pcPublic, Transcript& transcript);

  bool Listen(std::string& error);

  enum class Outcome { Paired, NotPaired, ListenerFailed };
  // Waits for the next connection and pairs on it. Paired: `link` carries the channel with
  // `key`. NotPaired: that connection ended (the PC left, or its confirmation was wrong);
  // the caller waits for the next one.
  Outcome PairNext(tolvane::UniqueFd& link, ChannelKey& key);

 private:
  bool SendHello(int fd, EVP_PKEY* own);

  UsbPairingSetup setup_;
  EvpPkeyPtr pcPublic_;
  Transcript& transcript_;
  tolvane::UniqueFd listener_;
};

// The hello's payload for the given coordinates, written as the variant asks.
std::vector<uint8_t> BuildHelloPayload(uint32_t version, const std::string& description,
                                       const Coordinate& x, const Coordinate& y,
                                       HelloVariant variant);

}  // namespace phonesim
