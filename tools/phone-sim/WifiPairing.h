// SPDX-License-Identifier: LGPL-2.1-or-later
// The phone's side of the WiFi pairing: listen on its own address at the code's port, connect
// to the PC, send the encrypted announcement {address, version, description}, then accept the
// PC's connection back, which carries the channel.
#pragma once
#include <netinet/in.h>

#include <string>
#include <vector>

#include "CardProfile.h"
#include "Faults.h"
#include "PairingCode.h"
#include "PhoneCipher.h"
#include "Transcript.h"
#include "UniqueFd.h"

namespace phonesim {

struct WifiPairingSetup {
  PairingCode code;
  std::string phoneAddress;  // dotted IPv4 text
  uint32_t version = 43;
  std::string description;
  std::string readyFile;
  FaultOptions faults;
};

// On success `link` is the PC's connection back and `key` the link's key.
bool RunWifiPairing(const WifiPairingSetup& setup, Transcript& transcript, tolvane::UniqueFd& link,
                    ChannelKey& key, std::string& error);

// The announcement's plaintext: the address as a u32 LE whose most significant byte is the
// first dotted number, the version, then the description without terminator.
std::vector<uint8_t> BuildAnnouncement(const in_addr& phone, uint32_t version,
                                       const std::string& description);

}  // namespace phonesim
