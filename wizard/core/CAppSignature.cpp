// SPDX-License-Identifier: LGPL-2.1-or-later
// Signature requests: the command to the phone, the wait for the card, the PIN exchange
// and the user's confirmation. Runs on a service worker that holds the card lock.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "ByteReader.h"
#include "ByteWriter.h"
#include "CApp.h"
#include "CardWait.h"
#include "CInterface.h"
#include "ConfirmationStep.h"
#include "RequestEnds.h"
#include "MallocBytes.h"
#include "MessageCodes.h"
#include "ResultCodes.h"
#include "Timeouts.h"
#include "UserPrompts.h"

using namespace tolvane;

namespace {

// Waits until the phone has the card. `pinRequired` tells whether the phone now asks for
// the PIN; otherwise the returned code ends the request (0 included).
uint32_t WaitForCard(CApp& app, bool& pinRequired) {
  pinRequired = false;
  std::vector<uint8_t> ready;
  const uint32_t rc = WaitForCardReady(app, kBadFramePauseMs, ready);
  if (rc != RESULT_OK) return rc;
  // A 0xF5 without its second word reads as 0, which ends the request with 0.
  const uint32_t next = U32LEAtOrZero(ready.data(), ready.size(), 4);
  pinRequired = next == STATUS_PIN_REQUIRED;
  return pinRequired ? RESULT_OK : next;
}

// Takes the signature out of the phone's last message {0x80100000, signature}.
uint32_t TakeSignature(const uint8_t* reply, uint32_t replyLen, uint8_t** signature,
                       uint32_t* signatureLen) {
  if (replyLen < 4) return RESULT_INVALID_DATA;
  if (replyLen == 4) return U32LEAtOrZero(reply, replyLen, 0);
  const uint32_t length = replyLen - 4;
  *signature = static_cast<uint8_t*>(std::calloc(length, 1));
  if (*signature == nullptr) return RESULT_FAIL;
  std::memcpy(*signature, reply + 4, length);
  *signatureLen = length;
  return RESULT_OK;
}

}  // namespace

namespace tolvane {

uint32_t RunConfirmationStep(CApp& app, std::vector<uint8_t>& reply) {
  reply.clear();
  const uint32_t answer = AskConfirmation();
  uint32_t rc = app.SendWord(answer);
  if (rc != RESULT_OK) return rc;
  if (answer != STATUS_ACCEPTED) return RESULT_CANCELLED;
  rc = app.ReceiveMessage(CApp::FrameRule::AsItComes, reply);
  if (rc != RESULT_OK) return rc;
  const uint32_t status = U32LEAtOrZero(reply.data(), reply.size(), 0);
  return status == STATUS_ACCEPTED ? RESULT_OK : status;
}

}  // namespace tolvane

uint32_t CApp::GetSignature(int connection, const _RUVO_COMMAND_DATA& header,
                            const uint8_t* payload, uint8_t** signature,
                            uint32_t* signatureLen) {
  try {
    *signature = nullptr;
    *signatureLen = 0;
    // Without data there is nothing to sign (and no payload was read): the phone is
    // not asked.
    if (header.dataLength == 0 || payload == nullptr) return lastError = RESULT_INVALID_DATA;
    PhoneLinkUse use(linkWatch);
    RequestEnds ends(connection, pInterface && pInterface->connSocket ? pInterface->connSocket : -1);
    const size_t payloadLength = size_t(header.labelLength) + header.dataLength;
    ByteWriter command(8 + payloadLength);
    command.U32LE(header.command).U32LE(header.labelLength).Bytes(payload, payloadLength);
    lastError = SendMessage(command.Data().data(), uint32_t(command.Size()));
    if (lastError != RESULT_OK) return lastError;
    bool pinRequired = false;
    lastError = WaitForCard(*this, pinRequired);
    if (!pinRequired) return lastError;

    const bool fromDialog = (header.pinMode & 0xFF) != PIN_FROM_CLIENT;
    uint8_t* raw = nullptr;
    uint32_t rawLen = 0;
    const uint32_t rc = ProcessPINrequest(fromDialog, connection, &raw, &rawLen);
    MallocBytes reply(raw);
    if (rc != RESULT_OK) return lastError = rc;
    lastError = TakeSignature(reply.get(), rawLen, signature, signatureLen);
  } catch (...) {
    lastError = RESULT_FAIL;
  }
  return lastError;
}
