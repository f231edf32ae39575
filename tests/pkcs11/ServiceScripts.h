// SPDX-License-Identifier: LGPL-2.1-or-later
// Conversations of the service that several tests use.
#pragma once
#include <string>
#include <vector>

#include "InMemoryService.h"
#include "MessageCodes.h"
#include "ResultCodes.h"
#include "ScriptedService.h"
#include "TestCertificates.h"

namespace pkcs11test {

// Answers one certificate request with the given list.
inline Script ServeList(std::vector<uint8_t> body) {
  return [body](Conversation& c) {
    tolvane::_RUVO_COMMAND_DATA h{};
    if (c.ReadHeader(h) && h.command == tolvane::CMD_GET_CERTIFICATES) c.Reply(0, body);
  };
}

// A login that accepts `pin` at the first transfer.
inline Script AcceptLogin(std::string pin) {
  return [pin](Conversation& c) {
    tolvane::_RUVO_COMMAND_DATA h{};
    if (!c.ReadHeader(h) || h.command != tolvane::CMD_LOGIN) return;
    c.Word(tolvane::STATUS_PIN_REQUIRED);
    tolvane::_STATUS_HEADER t{};
    std::string got;
    if (!c.ReadPinTransfer(t, got)) return;
    if (got != pin) {
      c.Word(tolvane::STATUS_WRONG_PIN);
      c.Word(2);
      return;
    }
    c.Word(tolvane::STATUS_ACCEPTED);
    tolvane::_STATUS_HEADER ack{1, 1};
    c.Read(&ack, sizeof(ack));
  };
}

// A signature whose service asks for the confirmation and holds it until `confirmation`
// opens; it then answers 256 bytes of 0x42.
inline Script HeldSignature(Gate& confirmation) {
  return [&confirmation](Conversation& c) {
    tolvane::_RUVO_COMMAND_DATA h{};
    c.ReadHeader(h);
    c.ReadBytes(h.labelLength + h.dataLength);
    c.Word(tolvane::STATUS_PIN_REQUIRED);
    c.ReadBytes(8 + 4);
    c.Word(tolvane::STATUS_CONFIRM_REQUIRED);
    confirmation.Wait();
    c.Reply(0, std::vector<uint8_t>(256, 0x42));
  };
}

// The usual card: "CertAutenticacion" (RSA 2048) and "ABCD" (RSA 1024).
inline std::vector<uint8_t> TwoCertificateList() {
  return CertificateList({{"CertAutenticacion", Certs().auth2048.der}, {"ABCD", Certs().sign1024.der}});
}

}  // namespace pkcs11test
