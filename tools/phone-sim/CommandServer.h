// SPDX-License-Identifier: LGPL-2.1-or-later
// Serves the PC's commands over the encrypted link, one message at a time, with the software
// card: certificates (0xF1), login (0xF7), signature (0xF2) and close (0xF8).
#pragma once
#include <cstdint>
#include <vector>

#include "CardProfile.h"
#include "PhoneChannel.h"
#include "Transcript.h"

namespace phonesim {

class CommandServer {
 public:
  CommandServer(PhoneChannel& channel, CardProfile& card, uint32_t delayMs, Transcript& transcript);

  // Until the close command or the end of the link. Returns the exit status (0).
  int Run();

 private:
  enum class Flow { Serve, End };

  Flow HandleCertificates();
  Flow HandleLogin();
  Flow HandleSign(const std::vector<uint8_t>& command);

  // The PIN phase shared by login and signature.
  enum class Pin { Accepted, Finished, End };
  Pin RunPinPhase();
  Pin ConfirmWithoutPin();
  Flow FinishSignature(const CardRecord* record, const uint8_t* data, size_t len);
  Flow AwaitConfirmation(const CardRecord* record, const uint8_t* data, size_t len);

  bool ReportAbsent();
  const CardRecord* FindRecord(const uint8_t* label, size_t len) const;

  bool Reply(const std::vector<uint8_t>& message);
  bool ReplyWord(uint32_t word);
  bool ReplyWords(uint32_t first, uint32_t second);
  void Pause() const;

  PhoneChannel& channel_;
  CardProfile& card_;
  uint32_t delayMs_;
  Transcript& transcript_;
  uint32_t fullTries_;  // a right PIN gives the card its full count of tries again
};

}  // namespace phonesim
