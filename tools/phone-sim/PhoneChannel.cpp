// SPDX-License-Identifier: LGPL-2.1-or-later
#include "PhoneChannel.h"

#include <openssl/crypto.h>
#include <sys/socket.h>

#include <new>

#include "ByteWriter.h"
#include "FrameLimits.h"
#include "FrameReader.h"
#include "SocketIo.h"

namespace phonesim {

// Carries messages between the command code and the PC over a link it owns, decrypting what
// arrives and encrypting what leaves. Incoming frames use the real key, while outgoing ones use a
// sending key that the fault options may have altered. Once Drop has reset the link, Receive
// reports Ended and Send returns false.
PhoneChannel::PhoneChannel(tolvane::UniqueFd link, const ChannelKey& key,
                           const FaultOptions& faults, Transcript& transcript)
    : link_(std::move(link)),
      key_(key),
      sendKey_(SendingKey(faults, key)),
      faults_(faults),
      transcript_(transcript) {}

// OPENSSL_cleanse is not optimised away, as a plain memset just before the object's end could be.
PhoneChannel::~PhoneChannel() {
  OPENSSL_cleanse(key_.data(), key_.size());
  OPENSSL_cleanse(sendKey_.data(), sendKey_.size());
}

PhoneChannel::Received PhoneChannel::Receive(std::vector<uint8_t>& plain) {
  while (link_.Valid()) {
    uint32_t length = 0;
    std::vector<uint8_t> body;
    const tolvane::FrameStatus status =
        tolvane::ReceiveFrame(link_.Get(), tolvane::kMaxPcFrame, tolvane::LengthWord::LittleEndian,
                              {}, body, &length);
    // A length beyond any message of the link means the stream is out of step: the phone
    // gives up the link.
    if (status == tolvane::FrameStatus::Refused) {
      transcript_.Event("oversized-frame", "\"len\":" + std::to_string(length));
      Drop();
      return Received::Ended;
    }
    if (status != tolvane::FrameStatus::Ok) return Received::Ended;
    // CBC ciphertext comes in multiples of 16 bytes, so a length of 4 cannot be an encrypted
    // message.
    if (length == 4) {
      plain = body;  // a status frame: a plain word
    } else if (!DecryptMessage(key_, body.data(), body.size(), plain)) {
      transcript_.Event("undecryptable", "\"len\":" + std::to_string(length));
      // Unreadable frames count towards the drop limit too.
      if (CountAndMaybeDrop()) return Received::Dropped;
      continue;
    }
    transcript_.Message("pc", plain.data(), plain.size());
    // The message is recorded before the count, so the one that triggers the drop is in the
    // transcript although the caller must not answer it.
    if (CountAndMaybeDrop()) return Received::Dropped;
    return Received::Message;
  }
  return Received::Ended;
}

bool PhoneChannel::CountAndMaybeDrop() {
  ++received_;
  // With dropAfter 2 the first message passes and the second ends the link; 0 acts like 1, since
  // the count is raised first.
  if (faults_.dropAfter < 0 || received_ < faults_.dropAfter) return false;
  transcript_.Event("dropped", "\"after\":" + std::to_string(received_));
  Drop();
  return true;
}

bool PhoneChannel::Send(const std::vector<uint8_t>& plain) {
  if (!link_.Valid()) return false;
  std::vector<uint8_t> cipher;
  if (!EncryptMessage(sendKey_, plain.data(), plain.size(), cipher)) return false;
  transcript_.Message("phone", plain.data(), plain.size());
  // Takes the real key, not sendKey_: garbage has to be unreadable under the key the PC decrypts
  // with.
  const std::vector<uint8_t> frame = ShapeFrame(faults_, key_, std::move(cipher));
  return tolvane::SendOnce(link_.Get(), frame.data(), frame.size());
}

// The word goes out encrypted, unlike the bare four-byte status frame that Receive accepts.
bool PhoneChannel::SendWord(uint32_t word) {
  tolvane::ByteWriter w(4);
  w.U32LE(word);
  return Send(w.Data());
}

bool PhoneChannel::SendWords(uint32_t first, uint32_t second) {
  tolvane::ByteWriter w(8);
  w.U32LE(first).U32LE(second);
  return Send(w.Data());
}

void PhoneChannel::Drop() {
  if (!link_.Valid()) return;
  ::shutdown(link_.Get(), SHUT_RDWR);
  link_.Reset();
}

}  // namespace phonesim
