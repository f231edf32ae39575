// SPDX-License-Identifier: LGPL-2.1-or-later
// The PIN exchange shared by login and signatures, and the card login. Both run on a
// service worker that holds the card lock, so keyPin serves one exchange at a time.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ByteReader.h"
#include "CApp.h"
#include "CardWait.h"
#include "ClientLink.h"
#include "CInterface.h"
#include "ConfirmationStep.h"
#include "RequestEnds.h"
#include "MessageCodes.h"
#include "ResultCodes.h"
#include "SecureBytes.h"
#include "UserPrompts.h"

using namespace tolvane;

uint8_t keyPin[kMaxPinLength + 1] = {};

namespace {

// The PIN never outlives the exchange: wiped on every way out.
struct PinWipe {
  PinWipe() = default;
  PinWipe(const PinWipe&) = delete;
  PinWipe& operator=(const PinWipe&) = delete;
  ~PinWipe() { OPENSSL_cleanse(keyPin, sizeof(keyPin)); }
};

uint32_t FirstWord(const std::vector<uint8_t>& plain) {
  return U32LEAtOrZero(plain.data(), plain.size(), 0);
}

class PinExchange {
 public:
  PinExchange(CApp& app, bool fromDialog, int connection)
      : app_(app), fromDialog_(fromDialog), connection_(connection) {}

  // Runs the exchange; the phone's last message is left in `reply`.
  uint32_t Run(std::vector<uint8_t>& reply) {
    if (!fromDialog_ && !SendStatusWord(connection_, STATUS_PIN_REQUIRED)) {
      // The phone waits for a PIN that will not come: end its exchange too.
      return Abort(RESULT_INVALID_DATA);
    }
    for (;;) {
      bool confirm = false;
      uint32_t rc = ObtainPin(confirm);
      if (confirm) {
        app_.SendWord(STATUS_CONFIRM_REQUIRED);
        return RunConfirmationStep(app_, reply);
      }
      if (rc != RESULT_OK) return Abort(rc);
      rc = SendPin();
      if (rc != RESULT_OK) return rc;
      rc = app_.ReceiveMessage(CApp::FrameRule::AsItComes, reply);
      if (rc != RESULT_OK) return rc;
      const uint32_t verdict = FirstWord(reply);
      if (!fromDialog_ && !SendStatusWord(connection_, verdict)) {
        EndPhoneWait(verdict);
        return RESULT_INVALID_DATA;
      }
      switch (verdict) {
        case RESULT_CERT_REVOKED:
        case RESULT_CERT_UNVERIFIED:
        case RESULT_CERT_EXPIRED:
          return verdict;
        case STATUS_CONFIRM_REQUIRED:
          reply.clear();
          return RunConfirmationStep(app_, reply);
        case STATUS_ACCEPTED:
          return RESULT_OK;
        case STATUS_WRONG_PIN:
          OPENSSL_cleanse(keyPin, sizeof(keyPin));
          triesLeft_ = int(U32LEAtOrZero(reply.data(), reply.size(), 4));
          reply.clear();
          // If this cannot be sent, the next PIN receive fails and the exchange aborts.
          if (!fromDialog_) SendStatusWord(connection_, uint32_t(triesLeft_));
          // No try left: the card can accept no PIN any more, so the user is told at once
          // instead of being asked for one that can only fail.
          if (fromDialog_ && triesLeft_ == 0) {
            WarnUser(kCardBlockedText);
            return Abort(STATUS_PIN_BLOCKED);
          }
          continue;
        case STATUS_PIN_BLOCKED:
          WarnUser(kCardBlockedText);
          return verdict;
        case 0:
          continue;  // no verdict: the PIN is asked for again
        default:
          return verdict;
      }
    }
  }

 private:
  // Puts the next PIN into keyPin: 0, or the code to abort with. `confirm` is set when
  // the client's transfer header carried 0xF4.
  uint32_t ObtainPin(bool& confirm) {
    OPENSSL_cleanse(keyPin, sizeof(keyPin));
    if (fromDialog_) return AskPin(triesLeft_);
    // A client that sends no PIN within the bound (an application left at its PIN prompt
    // after a wrong PIN) is given up like one that closed: the card lock must not be held
    // for ever.
    _STATUS_HEADER header{};
    if (!ReceiveWithin(connection_, &header, sizeof(header), app_.pinWaitMs)) {
      return RESULT_INVALID_DATA;
    }
    if (header.status != RESULT_OK) {
      confirm = header.status == STATUS_CONFIRM_REQUIRED;
      return header.status;
    }
    // keyPin holds 16 PIN bytes: a longer transfer is refused, never truncated.
    if (header.length > kMaxPinLength) return RESULT_INVALID_DATA;
    if (header.length && !ReceiveWithin(connection_, keyPin, header.length, app_.pinWaitMs)) {
      return RESULT_INVALID_DATA;
    }
    return RESULT_OK;
  }

  // The PIN message {u32 0, PIN bytes}; keyPin is wiped as soon as the message is built.
  uint32_t SendPin() {
    const size_t length = strnlen(reinterpret_cast<const char*>(keyPin), kMaxPinLength);
    SecureBytes message(4 + length);
    std::memcpy(message.Data() + 4, keyPin, length);
    OPENSSL_cleanse(keyPin, sizeof(keyPin));
    return app_.SendMessage(message.Data(), uint32_t(message.Size()));
  }

  // Tells the phone that the exchange ends without a PIN (its failure is not reported).
  uint32_t Abort(uint32_t code) {
    app_.SendWord(code);
    return code;
  }

  // The client went away after the phone's verdict: the phone must not be left waiting
  // for a PIN or for the user's answer, or it would take the next command for one.
  void EndPhoneWait(uint32_t verdict) {
    if (verdict == STATUS_CONFIRM_REQUIRED) {
      app_.SendWord(RESULT_CANCELLED);  // no signature without the user's consent
    } else if (verdict == 0 || verdict == STATUS_WRONG_PIN) {
      app_.SendWord(RESULT_INVALID_DATA);
    }
  }

  CApp& app_;
  const bool fromDialog_;
  const int connection_;
  int triesLeft_ = -1;
};

uint8_t* MallocCopy(const std::vector<uint8_t>& bytes) {
  auto* out = static_cast<uint8_t*>(std::calloc(bytes.size() + 1, 1));
  if (out && !bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  return out;
}

}  // namespace

uint32_t CApp::ProcessPINrequest(bool fromDialog, int connection, uint8_t** reply,
                                 uint32_t* replyLen) {
  PinWipe wipe;
  try {
    *reply = nullptr;
    *replyLen = 0;
    std::vector<uint8_t> message;
    lastError = PinExchange(*this, fromDialog, connection).Run(message);
    if (lastError == RESULT_OK) {
      *reply = MallocCopy(message);
      if (*reply == nullptr) {
        lastError = RESULT_FAIL;
      } else {
        *replyLen = uint32_t(message.size());
      }
    }
  } catch (...) {
    lastError = RESULT_FAIL;
  }
  return lastError;
}

uint32_t CApp::Login(int connection, const _RUVO_COMMAND_DATA&) {
  PinWipe wipe;
  try {
    PhoneLinkUse use(linkWatch);
    RequestEnds ends(connection, pInterface && pInterface->connSocket ? pInterface->connSocket : -1);
    lastError = SendWord(CMD_LOGIN);
    if (lastError != RESULT_OK) return lastError;
    std::vector<uint8_t> ready;
    const uint32_t rc = WaitForCardReady(*this, 0, ready);
    if (rc != RESULT_OK) return lastError = rc;
    uint8_t* reply = nullptr;
    uint32_t replyLen = 0;
    const uint32_t result = ProcessPINrequest(false, connection, &reply, &replyLen);
    std::free(reply);
    return lastError = result;
  } catch (...) {
    lastError = RESULT_FAIL;
  }
  return lastError;
}
