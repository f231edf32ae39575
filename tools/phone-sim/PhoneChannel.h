// SPDX-License-Identifier: LGPL-2.1-or-later
// The phone's end of the encrypted link: frames of {u32 LE length, AES-256-CBC ciphertext},
// shaped by the fault options on the way out and recorded in the transcript both ways.
#pragma once
#include <cstdint>
#include <vector>

#include "Faults.h"
#include "PhoneCipher.h"
#include "Transcript.h"
#include "UniqueFd.h"

namespace phonesim {

class PhoneChannel {
 public:
  PhoneChannel(tolvane::UniqueFd link, const ChannelKey& key, const FaultOptions& faults,
               Transcript& transcript);
  ~PhoneChannel();
  PhoneChannel(const PhoneChannel&) = delete;
  PhoneChannel& operator=(const PhoneChannel&) = delete;

  enum class Received { Message, Ended, Dropped };

  // The next message of the PC. A status frame (length 4) gives its plain word; frames that
  // do not decrypt are noted in the transcript and skipped, as a phone would ignore them.
  Received Receive(std::vector<uint8_t>& plain);

  bool Send(const std::vector<uint8_t>& plain);
  bool SendWord(uint32_t word);
  bool SendWords(uint32_t first, uint32_t second);

  // Closes the link (the --drop-after fault, or the end of serving).
  void Drop();

 private:
  // Counts a message of the PC; true when --drop-after says the link ends here.
  bool CountAndMaybeDrop();

  tolvane::UniqueFd link_;
  ChannelKey key_;
  ChannelKey sendKey_;
  FaultOptions faults_;
  Transcript& transcript_;
  long received_ = 0;
};

}  // namespace phonesim
