// SPDX-License-Identifier: LGPL-2.1-or-later
#include "SimOptions.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>

namespace phonesim {

namespace {

enum OptionId {
  kCard = 1000,
  kMode,
  kPairingCode,
  kQrImage,
  kQrFromScreen,
  kPhoneAddress,
  kListenPort,
  kPcKeyFile,
  kPcPublic,
  kTranscript,
  kReadyFile,
  kTimeout,
  kDropAfter,
  kBadFrameLength,
  kWrongKey,
  kGarbage,
  kDelayMs,
  kAnnounceDelayMs,
  kHelloVariant,
  kVersion,
  kDescription,
  kHelp,
};

const option kOptions[] = {
    {"card", required_argument, nullptr, kCard},
    {"mode", required_argument, nullptr, kMode},
    {"pairing-code", required_argument, nullptr, kPairingCode},
    {"qr-image", required_argument, nullptr, kQrImage},
    {"qr-from-screen", no_argument, nullptr, kQrFromScreen},
    {"phone-address", required_argument, nullptr, kPhoneAddress},
    {"listen-port", required_argument, nullptr, kListenPort},
    {"pc-key-file", required_argument, nullptr, kPcKeyFile},
    {"pc-public", required_argument, nullptr, kPcPublic},
    {"transcript", required_argument, nullptr, kTranscript},
    {"ready-file", required_argument, nullptr, kReadyFile},
    {"timeout", required_argument, nullptr, kTimeout},
    {"drop-after", required_argument, nullptr, kDropAfter},
    {"bad-frame-length", no_argument, nullptr, kBadFrameLength},
    {"wrong-key", no_argument, nullptr, kWrongKey},
    {"garbage", no_argument, nullptr, kGarbage},
    {"delay-ms", required_argument, nullptr, kDelayMs},
    {"announce-delay-ms", required_argument, nullptr, kAnnounceDelayMs},
    {"hello-variant", required_argument, nullptr, kHelloVariant},
    {"version", required_argument, nullptr, kVersion},
    {"description", required_argument, nullptr, kDescription},
    {"help", no_argument, nullptr, kHelp},
    {nullptr, 0, nullptr, 0},
};

bool ParseNumber(const char* text, unsigned long long max, unsigned long long& out) {
  // strtoull accepts a minus sign and wraps the result, so "-1" would become the largest value;
  // text starting with a sign is refused first.
  if (text == nullptr || *text == '\0' || *text == '-' || *text == '+') return false;
  // strtoull sets errno on overflow but does not clear it on success, so an older error would
  // spoil the check below.
  errno = 0;
  char* end = nullptr;
  // Base 0 lets the prefix choose the base: "0x10" is 16 and "010" is 8.
  out = std::strtoull(text, &end, 0);
  // Trailing text such as the "s" in "12s" fails the number. `out` may have been changed even when
  // the result is false.
  return errno == 0 && *end == '\0' && out <= max;
}

// Applies one option; false with `error` set when its value is not acceptable.
bool Apply(int id, const char* arg, SimOptions& o, std::string& error) {
  unsigned long long n = 0;
  auto number = [&](unsigned long long max) {
    if (ParseNumber(arg, max, n)) return true;
    error = std::string("bad number '") + (arg ? arg : "") + "'";
    return false;
  };
  switch (id) {
    case kCard: o.cardPath = arg; return true;
    case kMode:
      if (std::string(arg) == "wifi") o.mode = SimMode::Wifi;
      else if (std::string(arg) == "usb") o.mode = SimMode::Usb;
      else return error = "--mode is wifi or usb", false;
      return true;
    case kPairingCode: o.pairingCode = arg; return true;
    case kQrImage: o.qrImage = arg; return true;
    case kQrFromScreen: o.qrFromScreen = true; return true;
    case kPhoneAddress: o.phoneAddress = arg; return true;
    case kListenPort:
      if (!number(65535)) return false;
      o.listenPort = uint16_t(n);
      return true;
    case kPcKeyFile: o.pcKeyFile = arg; return true;
    case kPcPublic: o.pcPublic = arg; return true;
    case kTranscript: o.transcriptPath = arg; return true;
    case kReadyFile: o.readyFile = arg; return true;
    case kTimeout:
      if (!number(24u * 3600u)) return false;
      o.timeoutSeconds = uint32_t(n);
      return true;
    case kDropAfter:
      if (!number(0x7FFFFFFF)) return false;
      o.faults.dropAfter = long(n);
      return true;
    case kBadFrameLength: o.faults.badFrameLength = true; return true;
    case kWrongKey: o.faults.wrongKey = true; return true;
    case kGarbage: o.faults.garbage = true; return true;
    case kDelayMs:
      if (!number(600000)) return false;
      o.faults.delayMs = uint32_t(n);
      return true;
    case kAnnounceDelayMs:
      if (!number(600000)) return false;
      o.faults.announceDelayMs = uint32_t(n);
      return true;
    case kHelloVariant:
      if (ParseHelloVariant(arg, o.faults.hello)) return true;
      error = "--hello-variant is x33, y31, off-curve, empty or short";
      return false;
    case kVersion:
      if (!number(0xFFFFFFFF)) return false;
      o.version = uint32_t(n);
      return true;
    case kDescription: o.description = std::string(arg); return true;
    default: error = "unknown option"; return false;
  }
}

bool CheckCombination(SimOptions& o, std::string& error) {
  // The comma operator stores the text and then yields false, so one statement both reports and
  // fails.
  if (o.cardPath.empty()) return error = "--card PROFILE is required", false;
  if (o.mode == SimMode::Wifi) {
    // Counts the sources that were given. An empty value counts as absent, so `--pairing-code ""`
    // alone gives 0 and is refused.
    const int sources = int(!o.pairingCode.empty()) + int(!o.qrImage.empty()) + int(o.qrFromScreen);
    if (sources != 1) {
      return error = "WiFi mode needs one of --pairing-code, --qr-image, --qr-from-screen", false;
    }
    return true;
  }
  if (!o.pcKeyFile.empty() && !o.pcPublic.empty()) {
    return error = "give --pc-key-file or --pc-public, not both", false;
  }
  // HOME matters only when neither key option is given; with either one set, USB mode works
  // without it.
  if (o.pcKeyFile.empty() && o.pcPublic.empty()) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
      return error = "USB mode needs --pc-key-file or --pc-public (HOME is not set)", false;
    }
    o.pcKeyFile = std::string(home) + "/tolvane_ecdh.key";
  }
  return true;
}

}  // namespace

ParseOutcome ParseSimOptions(int argc, char** argv, SimOptions& options, std::string& error) {
  options = SimOptions();
  // getopt_long keeps its position in global variables, so it is set back to the first argument
  // for each parse. Its own messages are turned off because the caller gets the text in `error`.
  optind = 1;
  opterr = 0;
  int id = 0;
  while ((id = getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
    // Help wins at once: later arguments and the combination rules are not checked.
    if (id == kHelp) return ParseOutcome::Help;
    if (id == '?' || id == ':') {
      error = std::string("unknown option or missing value: ") + argv[optind - 1];
      return ParseOutcome::Error;
    }
    if (!Apply(id, optarg, options, error)) {
      // Puts the option's name in front, as in "timeout: bad number '5x'".
      error = std::string(kOptions[id - kCard].name) + ": " + error;
      return ParseOutcome::Error;
    }
  }
  // Whatever getopt_long leaves over is not an option, and the program takes no plain arguments.
  if (optind < argc) {
    error = std::string("unexpected argument: ") + argv[optind];
    return ParseOutcome::Error;
  }
  return CheckCombination(options, error) ? ParseOutcome::Run : ParseOutcome::Error;
}

const char* SimUsage() {
  return "usage: tolvane-phone-sim --card PROFILE [--mode wifi|usb] [options]\n"
         "WiFi:  --pairing-code TEXT | --qr-image PNG | --qr-from-screen  [--phone-address A.B.C.D]\n"
         "USB:   [--listen-port N] [--pc-key-file PATH | --pc-public HEX]\n"
         "Both:  [--transcript FILE] [--ready-file FILE] [--timeout SECONDS]\n"
         "Faults: [--drop-after N] [--bad-frame-length] [--wrong-key] [--garbage] [--delay-ms N]\n"
         "        [--announce-delay-ms N]\n"
         "        [--hello-variant x33|y31|off-curve|empty|short] [--version N] [--description TEXT]\n"
         "See tools/phone-sim/README.md.\n";
}

}  // namespace phonesim
