// SPDX-License-Identifier: LGPL-2.1-or-later
#include "CommandServer.h"

#include <chrono>
#include <thread>

#include "ByteReader.h"
#include "ByteWriter.h"
#include "MessageCodes.h"
#include "ResultCodes.h"
#include "RsaSigner.h"

using namespace tolvane;

namespace phonesim {

// Answers the PC's commands in a loop, each handler finishing its whole exchange before the next
// command is read. Login and signature share one PIN phase, which reads from the channel itself
// and tells its caller whether the PIN was right, the exchange is over, or the link is gone.
// Handlers turn that into a flow value that keeps the loop serving or ends it. The card is held by
// reference, so tries used up in one command still count in the next. Its count at construction is
// the one a right PIN restores.
CommandServer::CommandServer(PhoneChannel& channel, CardProfile& card, uint32_t delayMs,
                             Transcript& transcript)
    : channel_(channel),
      card_(card),
      delayMs_(delayMs),
      transcript_(transcript),
      fullTries_(card.tries) {}

int CommandServer::Run() {
  std::vector<uint8_t> message;
  // A drop asked for by the fault options and an ended link both leave the loop here; only a
  // complete message reaches the switch.
  while (channel_.Receive(message) == PhoneChannel::Received::Message) {
    const uint32_t command = U32LEAtOrZero(message.data(), message.size(), 0);
    Flow flow = Flow::Serve;
    switch (command) {
      case CMD_GET_CERTIFICATES: flow = HandleCertificates(); break;
      case CMD_LOGIN: flow = HandleLogin(); break;
      case CMD_SIGN: flow = HandleSign(message); break;
      case CMD_CLOSE:
        transcript_.Event("close-command");
        flow = Flow::End;
        break;
      default:
        // A word outside a command exchange (a late abort, say) needs no answer.
        transcript_.Event("ignored", "\"word\":" + std::to_string(command));
        break;
    }
    if (flow == Flow::End) break;
  }
  channel_.Drop();
  transcript_.Event("closed");
  return 0;
}

CommandServer::Flow CommandServer::HandleCertificates() {
  ByteWriter answer;
  // The counts and lengths let the PC walk the answer without separators. A card without records
  // answers with 8 bytes; a record with an 8-byte name and a 700-byte certificate adds 1 + 4 + 8 +
  // 4 + 700 = 717.
  answer.U32LE(card_.status).U32LE(uint32_t(card_.records.size()));
  for (const CardRecord& r : card_.records) {
    answer.U8(r.type)
        .U32LE(uint32_t(r.nameUtf16.size()))
        .Bytes(r.nameUtf16.data(), r.nameUtf16.size())
        .U32LE(uint32_t(r.certDer.size()))
        .Bytes(r.certDer.data(), r.certDer.size());
  }
  return Reply(answer.Data()) ? Flow::Serve : Flow::End;
}

CommandServer::Flow CommandServer::HandleLogin() {
  if (!ReportAbsent() || !ReplyWord(STATUS_READY)) return Flow::End;
  // The PIN phase sends nothing for a right PIN, because login and signature continue differently
  // from there. Login closes the exchange with the accepted word.
  switch (RunPinPhase()) {
    case Pin::Accepted: return ReplyWord(STATUS_ACCEPTED) ? Flow::Serve : Flow::End;
    case Pin::Finished: return Flow::Serve;
    default: return Flow::End;
  }
}

// Parses the whole request before the first reply, then reports the absent card, and only then
// refuses or asks for the PIN. `label` and `data` point into `command`, so that buffer must stay
// unchanged until the signature is made; the later receive steps use vectors of their own for this
// reason.
CommandServer::Flow CommandServer::HandleSign(const std::vector<uint8_t>& command) {
  ByteReader r(command.data(), command.size());
  uint32_t code = 0, labelLength = 0;
  const uint8_t* label = nullptr;
  const bool wellFormed = r.ReadU32LE(code) && r.ReadU32LE(labelLength) &&
                          r.ReadBytes(labelLength, label);
  const uint8_t* data = r.Current();
  // Everything after the label is the data to sign: a 48-byte command with an 8-byte label leaves
  // 48 - 4 - 4 - 8 = 32 bytes.
  const size_t dataLength = wellFormed ? r.Remaining() : 0;
  const CardRecord* record = wellFormed ? FindRecord(label, labelLength) : nullptr;
  if (!ReportAbsent()) return Flow::End;
  if (!wellFormed || record == nullptr) {
    // The card cannot take this request; the phone says so instead of asking for the PIN.
    transcript_.Event(wellFormed ? "no-such-key" : "malformed-sign-command");
    const uint32_t why = wellFormed ? RESULT_FAIL : RESULT_INVALID_DATA;
    return ReplyWords(STATUS_READY, why) ? Flow::Serve : Flow::End;
  }
  if (!ReplyWords(STATUS_READY, STATUS_PIN_REQUIRED)) return Flow::End;
  switch (RunPinPhase()) {
    case Pin::Accepted:
      if (card_.confirm) {
        return ReplyWord(STATUS_CONFIRM_REQUIRED) ? AwaitConfirmation(record, data, dataLength)
                                                  : Flow::End;
      }
      return FinishSignature(record, data, dataLength);
    case Pin::Finished: return Flow::Serve;
    default: return Flow::End;
  }
}

// Loops until the PIN is right, the card blocks, the PC gives up or the link fails. `Finished`
// means that no further answer is due, so the caller must send nothing more.
CommandServer::Pin CommandServer::RunPinPhase() {
  std::vector<uint8_t> message;
  while (true) {
    if (channel_.Receive(message) != PhoneChannel::Received::Message) return Pin::End;
    const uint32_t first = U32LEAtOrZero(message.data(), message.size(), 0);
    if (message.size() >= 4 && first == STATUS_CONFIRM_REQUIRED) return ConfirmWithoutPin();
    // A PIN message is a zero word followed by the PIN's bytes: 00 00 00 00 31 32 33 34 carries
    // "1234". Four zero bytes alone are an empty PIN, which is compared like any other.
    if (message.size() < 4 || first != 0) {
      transcript_.Event("pin-aborted", "\"word\":" + std::to_string(first));
      return Pin::Finished;
    }
    // Tested before the comparison, so a blocked card refuses even the right PIN. It also keeps
    // the decrement below from wrapping 0 round to 4294967295.
    if (card_.tries == 0) {
      return ReplyWord(STATUS_PIN_BLOCKED) ? Pin::Finished : Pin::End;
    }
    const std::string pin(message.begin() + 4, message.end());
    if (pin == card_.pin) {
      card_.tries = fullTries_;
      return Pin::Accepted;
    }
    // A wrong PIN that uses up the last try blocks the card at once.
    if (--card_.tries == 0) return ReplyWord(STATUS_PIN_BLOCKED) ? Pin::Finished : Pin::End;
    // Starting from 3 tries, the first two wrong PINs report 2 and 1 and the loop waits for
    // another; the third sends the blocked word instead.
    if (!ReplyWords(STATUS_WRONG_PIN, card_.tries)) return Pin::End;
  }
}

// The PC may skip the PIN with 0xF4 and go straight to its confirmation answer, then wait
// for a final message. No PIN was verified, so the card makes no signature: an approval gets
// the final word 0x8010001F, a refusal gets nothing, and the link stays in step.
CommandServer::Pin CommandServer::ConfirmWithoutPin() {
  transcript_.Event("confirmation-without-pin");
  std::vector<uint8_t> message;
  if (channel_.Receive(message) != PhoneChannel::Received::Message) return Pin::End;
  if (U32LEAtOrZero(message.data(), message.size(), 0) != STATUS_ACCEPTED) return Pin::Finished;
  return ReplyWord(STATUS_PHONE_ABORT) ? Pin::Finished : Pin::End;
}

// Reached only after a right PIN and the confirmation request. A refusal gets no reply, so the
// next message is read as a new command.
CommandServer::Flow CommandServer::AwaitConfirmation(const CardRecord* record,
                                                     const uint8_t* data, size_t len) {
  std::vector<uint8_t> message;
  if (channel_.Receive(message) != PhoneChannel::Received::Message) return Flow::End;
  const uint32_t answer = U32LEAtOrZero(message.data(), message.size(), 0);
  if (answer != STATUS_ACCEPTED) {
    transcript_.Event("signature-refused", "\"word\":" + std::to_string(answer));
    return Flow::Serve;
  }
  return FinishSignature(record, data, len);
}

CommandServer::Flow CommandServer::FinishSignature(const CardRecord* record, const uint8_t* data,
                                                   size_t len) {
  std::vector<uint8_t> signature;
  if (!SignPkcs1(record->key.get(), data, len, signature)) {
    transcript_.Event("signature-failed");
    return ReplyWord(RESULT_FAIL) ? Flow::Serve : Flow::End;
  }
  // Status word and signature travel as one message: a 256-byte signature gives 260 bytes.
  ByteWriter final(4 + signature.size());
  final.U32LE(STATUS_ACCEPTED).Bytes(signature.data(), signature.size());
  return Reply(final.Data()) ? Flow::Serve : Flow::End;
}

// The profile's count is not used up, so each login and signature command repeats the same number
// of absent words before going on.
bool CommandServer::ReportAbsent() {
  for (uint32_t i = 0; i < card_.absent; ++i) {
    if (!ReplyWord(STATUS_CARD_ABSENT)) return false;
  }
  return true;
}

// The label arrives as UTF-16LE; the card's names are ASCII, so each code unit is compared
// with one byte of the name.
const CardRecord* CommandServer::FindRecord(const uint8_t* label, size_t len) const {
  for (const CardRecord& r : card_.records) {
    // This check also bounds the reads below: a 4-character name requires a label of at least 8
    // bytes, and the highest index read is 7. If names repeat, the first record wins.
    if (r.name.size() != len / 2) continue;
    bool same = true;
    for (size_t i = 0; i < r.name.size() && same; ++i) {
      const uint16_t unit = uint16_t(label[2 * i] | label[2 * i + 1] << 8);
      // Without the range test, a unit such as 0x0141 would be cut to 0x41 and match "A".
      same = unit < 0x80 && char(unit) == r.name[i];
    }
    if (same) return &r;
  }
  return nullptr;
}

// Runs before each reply, on the serving thread, so no message is read while it sleeps. With two
// absent words, a login waits twice before the ready word's own delay.
void CommandServer::Pause() const {
  if (delayMs_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_));
}

bool CommandServer::Reply(const std::vector<uint8_t>& message) {
  Pause();
  return channel_.Send(message);
}

bool CommandServer::ReplyWord(uint32_t word) {
  Pause();
  return channel_.SendWord(word);
}

bool CommandServer::ReplyWords(uint32_t first, uint32_t second) {
  Pause();
  return channel_.SendWords(first, second);
}

}  // namespace phonesim
