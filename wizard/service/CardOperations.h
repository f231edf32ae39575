// SPDX-License-Identifier: LGPL-2.1-or-later
// The card work a request carries out under the card lock, as the service sees it: the
// wizard's core object (pApp) does it over the phone link and keeps the last result. The
// core hands its object down when it is made; the service never reaches above this.
#pragma once
#include <cstdint>

#include "LocalLink.h"

namespace tolvane::service {

class CardOperations {
 public:
  virtual uint32_t Login(int connection, const _RUVO_COMMAND_DATA& header) = 0;
  virtual uint32_t GetSignature(int connection, const _RUVO_COMMAND_DATA& header,
                                const uint8_t* payload, uint8_t** signature,
                                uint32_t* signatureLen) = 0;
  virtual uint32_t GetAvailableCertificate(uint8_t** out, uint32_t* outLen) = 0;
  virtual void SetLastError(uint32_t code) = 0;

 protected:
  ~CardOperations() = default;
};

// How the service finds the card it serves at the moment (null: none, the process is
// ending). Given once by the core; read by the workers under the card lock.
using ServedCardSource = CardOperations* (*)();
void ServeCardFrom(ServedCardSource source);
CardOperations* ServedCard();

}  // namespace tolvane::service
