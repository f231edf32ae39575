// SPDX-License-Identifier: LGPL-2.1-or-later
// tolvane-phone-sim: plays the phone app's side of the phone link with a software card, so
// that the system can be tried and tested without a phone. See README.md.
#include <csignal>
#include <cstdio>
#include <string>

#include "CardProfile.h"
#include "CommandServer.h"
#include "KeyAgreement.h"
#include "PhoneChannel.h"
#include "QrDecoder.h"
#include "SimOptions.h"
#include "Transcript.h"
#include "UsbPairing.h"
#include "Watchdog.h"
#include "WifiPairing.h"

using namespace phonesim;

namespace {

// Exit statuses a calling script can tell apart. 3 is already taken by kExitTimeout in Watchdog.h,
// so a further status must not reuse it.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Hands `status` back unchanged, so a caller can report the error and leave in a single return
// statement.
int Fail(int status, const std::string& error) {
  std::fprintf(stderr, "tolvane-phone-sim: %s\n", error.c_str());
  return status;
}

// Both pairings end here with a paired link and its key. The result becomes the process exit
// status, so a requested drop counts as success.
int Serve(tolvane::UniqueFd link, const ChannelKey& key, const SimOptions& o, CardProfile& card,
          Transcript& transcript) {
  PhoneChannel channel(std::move(link), key, o.faults, transcript);
  // A drop after 0 commands has to happen before the command server runs, or the PC could still
  // get a first answer.
  if (o.faults.dropAfter == 0) {
    transcript.Event("dropped", "\"after\":0");
    channel.Drop();
    return kExitOk;
  }
  return CommandServer(channel, card, o.faults.delayMs, transcript).Run();
}

// The first source given wins: code text, then image file, then the screen. With both a text and
// an image, the image is never opened.
bool ObtainPairingCode(const SimOptions& o, PairingCode& code, std::string& error) {
  if (!o.pairingCode.empty()) return ParsePairingCode(o.pairingCode, code, error);
  if (!o.qrImage.empty()) return DecodePairingImage(o.qrImage, code, error);
  return DecodePairingFromScreen(code, error);
}

int RunWifi(const SimOptions& o, CardProfile& card, Transcript& transcript) {
  WifiPairingSetup setup;
  std::string error;
  if (!ObtainPairingCode(o, setup.code, error)) {
    // A bad code typed as an option is a usage error (2); an image or screen that yields no code
    // is a failure of the run (1).
    return Fail(o.pairingCode.empty() ? kExitFailure : kExitUsage, error);
  }
  transcript.Event("pairing-code", "\"pc\":\"" + setup.code.AddressText() +
                                       "\",\"port\":" + std::to_string(setup.code.port));
  setup.phoneAddress = o.phoneAddress;
  // An option given on the command line overrides the card profile, even when its value is 0 or an
  // empty text.
  setup.version = o.version.value_or(card.version);
  setup.description = o.description.value_or(card.description);
  setup.readyFile = o.readyFile;
  setup.faults = o.faults;
  tolvane::UniqueFd link;
  ChannelKey key{};
  if (!RunWifiPairing(setup, transcript, link, key, error)) return Fail(kExitFailure, error);
  return Serve(std::move(link), key, o, card, transcript);
}

int RunUsb(const SimOptions& o, CardProfile& card, Transcript& transcript) {
  std::string error;
  // A PC public key given as hex takes precedence; the scalar file is read only without one.
  EvpPkeyPtr pc = o.pcPublic.empty() ? PublicKeyFromScalarFile(o.pcKeyFile, error)
                                     : PublicKeyFromHex(o.pcPublic, error);
  if (!pc) return Fail(kExitUsage, error);
  UsbPairingSetup setup;
  setup.listenPort = o.listenPort;
  setup.version = o.version.value_or(card.version);
  setup.description = o.description.value_or(card.description);
  setup.readyFile = o.readyFile;
  setup.faults = o.faults;
  UsbPairing pairing(setup, std::move(pc), transcript);
  if (!pairing.Listen(error)) return Fail(kExitFailure, error);
  // A PC that gave up during the hello (old version, bad point) may try again: keep
  // listening until one pairing succeeds, then serve that link to its end.
  while (true) {
    // Link and key are new in each round, so nothing from a failed attempt reaches the next one.
    tolvane::UniqueFd link;
    ChannelKey key{};
    switch (pairing.PairNext(link, key)) {
      case UsbPairing::Outcome::Paired: return Serve(std::move(link), key, o, card, transcript);
      // Inside the switch, `continue` applies to the enclosing while loop and so waits for the
      // next connection.
      case UsbPairing::Outcome::NotPaired: continue;
      default: return Fail(kExitFailure, "cannot accept connections");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a socket the PC has closed would otherwise kill the process by signal; ignored, it
  // shows up as a failed write that the code can report.
  std::signal(SIGPIPE, SIG_IGN);
  SimOptions options;
  std::string error;
  switch (ParseSimOptions(argc, argv, options, error)) {
    case ParseOutcome::Help: std::fputs(SimUsage(), stdout); return kExitOk;
    case ParseOutcome::Error:
      std::fprintf(stderr, "tolvane-phone-sim: %s\n%s", error.c_str(), SimUsage());
      return kExitUsage;
    default: break;
  }
  Transcript transcript;
  if (!options.transcriptPath.empty() && !transcript.Open(options.transcriptPath)) {
    return Fail(kExitUsage, "cannot write the transcript " + options.transcriptPath);
  }
  // Locals are destroyed in reverse order, so this must stay below `transcript`. Starting it here
  // puts card loading, pairing and serving all under the time limit.
  const Watchdog watchdog(options.timeoutSeconds, transcript);
  CardProfile card;
  if (!LoadCardProfile(options.cardPath, card, error)) return Fail(kExitUsage, error);
  return options.mode == SimMode::Wifi ? RunWifi(options, card, transcript)
                                       : RunUsb(options, card, transcript);
}
