// SPDX-License-Identifier: LGPL-2.1-or-later
#include "link/RuvoPKCS11_SignatureExchange.h"

#include "ByteWriter.h"
#include "LocalLink.h"
#include "MessageCodes.h"
#include "ResultCodes.h"
#include "link/RuvoPKCS11_LabelWidening.h"
#include "link/RuvoPKCS11_ServiceConnection.h"

namespace {

// Header {0xF2, 0xFE, 2 x label bytes, data bytes}, the label widened to UTF-16LE, the data.
bool SendSignatureRequest(ServiceLink& link, const SignatureRequest& r) {
  std::vector<char16_t> units(r.label.size(), 0);
  mbsto16cs(units.data(), reinterpret_cast<const char*>(r.label.data()), r.label.size());
  tolvane::ByteWriter label(units.size() * 2);
  for (char16_t u : units) label.U8(uint8_t(u & 0xFF)).U8(uint8_t(u >> 8));
  return SendRequest(link, tolvane::CMD_SIGN, tolvane::PIN_FROM_CLIENT, label.Data().data(),
                     uint32_t(label.Size()), r.data.data(), uint32_t(r.data.size()));
}

CK_RV ReadFinalReply(ServiceLink& link, const SignatureRequest& r, uint8_t* signature) {
  tolvane::_STATUS_HEADER header{};
  if (!ReceiveStatusHeader(link, header)) return CKR_FUNCTION_FAILED;
  if (header.status == 0 && header.length == r.signatureLength) {
    return link.Receive(signature, header.length) ? CKR_OK : CKR_FUNCTION_FAILED;
  }
  if (header.length == tolvane::kErrorReplyLength && header.status != 0) {
    if (header.status == tolvane::RESULT_CANCELLED) return CKR_FUNCTION_CANCELED;
    // The service's own code, passed on unchanged.
    return CK_RV(header.status);
  }
  return CKR_FUNCTION_FAILED;
}

}  // namespace

SignatureOutcome RunSignatureExchange(const SignatureRequest& request, const PinSource& pinSource,
                                      uint8_t* signature) {
  SignatureOutcome out;
  ServiceLink link;
  if (link.Open() != CKR_OK) return out;
  if (!SendSignatureRequest(link, request)) return out;
  uint32_t word = 0;
  if (!ReceiveWord(link, word) || word != tolvane::STATUS_PIN_REQUIRED) return out;

  tolvane::SecureBytes pin;
  size_t pinLength = 0;
  if (!pinSource(pin, pinLength, out.pinGeneration) || pinLength == 0) {
    // Logged out since the signature started: an empty PIN would cost the card a try.
    GiveUpExchange(link);
    out.rv = CKR_USER_NOT_LOGGED_IN;
    return out;
  }
  if (!SendStatus(link, 0, pin.Data(), uint32_t(pinLength))) return out;
  pin.Wipe();
  if (!ReceiveWord(link, word)) return out;
  switch (word) {
    case tolvane::RESULT_CANCELLED:
      out.rv = CKR_FUNCTION_CANCELED;
      return out;
    case tolvane::STATUS_CONFIRM_REQUIRED:
    case tolvane::STATUS_ACCEPTED:
      out.pinAccepted = true;
      out.rv = ReadFinalReply(link, request, signature);
      return out;
    case tolvane::STATUS_WRONG_PIN:
      out.pinRefused = true;
      out.triesKnown = ReceiveWord(link, out.triesLeft);
      // The service now waits for another PIN: we have none better to give.
      GiveUpExchange(link);
      return out;
    case tolvane::STATUS_PIN_BLOCKED:
      out.pinBlocked = true;
      return out;
    case 0:
      // No verdict: the service would wait for another PIN, and we have none better.
      GiveUpExchange(link);
      return out;
    default:
      return out;
  }
}
