// SPDX-License-Identifier: LGPL-2.1-or-later
#include "link/RuvoPKCS11_LoginExchange.h"

#include <utility>

#include "MessageCodes.h"
#include "ResultCodes.h"
#include "link/RuvoPKCS11_ServiceConnection.h"

namespace {

// Opens a connection and waits until the service asks for the PIN.
bool StartLogin(ServiceLink& link) {
  if (link.Open() != CKR_OK) return false;
  if (!SendRequest(link, tolvane::CMD_LOGIN, 0, nullptr, 0, nullptr, 0)) return false;
  uint32_t word = 0;
  return ReceiveWord(link, word) && word == tolvane::STATUS_PIN_REQUIRED;
}

}  // namespace

LoginOutcome RunLoginExchange(ServiceLink kept, const uint8_t* pin, size_t length) {
  LoginOutcome out;
  out.link = std::move(kept);
  const uint32_t pinLength = uint32_t(length);
  // A kept connection the service has left (it gave up waiting) takes no PIN: start afresh.
  // A PIN that went out is never sent twice: that could cost the card another try.
  bool sent = out.link.Valid() && SendStatus(out.link, 0, pin, pinLength);
  if (!sent) {
    out.link.Close();
    if (!StartLogin(out.link)) return out;
    if (!SendStatus(out.link, 0, pin, pinLength)) return out;
  }
  uint32_t verdict = 0;
  if (!ReceiveWord(out.link, verdict)) return out;
  switch (verdict) {
    case tolvane::STATUS_ACCEPTED:
      SendStatus(out.link, 0, nullptr, 0);  // the acknowledgement; its result is ignored
      out.link.Close();
      out.verdict = LoginVerdict::Accepted;
      break;
    case tolvane::STATUS_WRONG_PIN:
      out.verdict = LoginVerdict::WrongPin;
      out.triesKnown = ReceiveWord(out.link, out.triesLeft);
      break;
    case tolvane::STATUS_PIN_BLOCKED:
      out.verdict = LoginVerdict::Blocked;
      break;
    default:
      break;
  }
  return out;
}
