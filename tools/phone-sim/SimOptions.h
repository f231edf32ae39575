// SPDX-License-Identifier: LGPL-2.1-or-later
// The simulated phone's command line (all options are described in README.md).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "Faults.h"

namespace phonesim {

enum class SimMode { Wifi, Usb };

struct SimOptions {
  std::string cardPath;
  SimMode mode = SimMode::Wifi;
  // WiFi: where the pairing code comes from (exactly one of the three).
  std::string pairingCode;
  std::string qrImage;
  bool qrFromScreen = false;
  std::string phoneAddress = "127.0.0.1";
  // USB.
  uint16_t listenPort = 9500;
  std::string pcKeyFile;  // default: $HOME/tolvane_ecdh.key, as the wizard keeps it
  std::string pcPublic;
  // Both.
  std::string transcriptPath;
  std::string readyFile;
  uint32_t timeoutSeconds = 0;  // 0: no limit
  FaultOptions faults;
  std::optional<uint32_t> version;
  std::optional<std::string> description;
};

enum class ParseOutcome { Run, Help, Error };

// Fills `options`; on Error `error` says what is wrong.
ParseOutcome ParseSimOptions(int argc, char** argv, SimOptions& options, std::string& error);

const char* SimUsage();

}  // namespace phonesim
