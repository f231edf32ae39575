// SPDX-License-Identifier: LGPL-2.1-or-later
// The phone's statuses and verdicts inside a login and a signature: CApp::Login and
// CApp::GetSignature run against a scripted phone (one socketpair) and a scripted module
// client (another), both written in full before the call. The service is put in its
// stopping state once, so that dialogs answer "cancelled" at once and the pauses after bad
// frames end at once: no harness run waits for a person or a clock.
//
// Input: a choice byte (bit 0: signature, bit 1: PIN from the service's dialog), the
// client's bytes, for a signature a label-length byte and the payload, then the phone's
// messages (PhoneBytes).
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "CApp.h"
#include "FuzzInput.h"
#include "LocalLink.h"
#include "MessageCodes.h"
#include "PhoneScript.h"
#include "ResultCodes.h"
#include "ServiceShutdown.h"
#include "SocketPairTransport.h"

namespace {

bool KeyPinIsZero() {
  for (uint8_t b : keyPin)
    if (b != 0) return false;
  return true;
}

void Enlarge(int fd) {
  const int size = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tolvane::ServiceShutdown::Begin();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 32768) return 0;
  fuzz::FuzzInput in(data, size);
  const uint8_t choice = in.Byte();
  const bool signature = choice & 1;
  const std::vector<uint8_t> clientBytes = in.Piece();
  tolvane::_RUVO_COMMAND_DATA header{};
  std::vector<uint8_t> payload;
  if (signature) {
    const size_t labelLength = size_t(in.Byte()) * 2;
    payload = in.Piece();
    header.command = tolvane::CMD_SIGN;
    header.pinMode = (choice & 2) ? 0 : tolvane::PIN_FROM_CLIENT;
    header.labelLength = uint32_t(labelLength < payload.size() ? labelLength : payload.size());
    header.dataLength = uint32_t(payload.size() - header.labelLength);
  } else {
    header.command = tolvane::CMD_LOGIN;
  }

  CApp app;
  app.Initialize();
  fuzz::KeyChannel(app);
  int phoneEnd = -1;
  app.pInterface = SocketPairTransport::Create(phoneEnd);
  int client[2];
  if (app.pInterface == nullptr || !fuzz::RoomySocketPair(client)) std::abort();
  Enlarge(phoneEnd);
  Enlarge(app.pInterface->connSocket);
  const std::vector<uint8_t> phoneBytes = fuzz::PhoneBytes(app, in, 16);
  if (fuzz::WriteAndEnd(phoneEnd, phoneBytes) && fuzz::WriteAndEnd(client[1], clientBytes)) {
    if (signature) {
      uint8_t* sig = nullptr;
      uint32_t sigLen = 0;
      const uint32_t rc = app.GetSignature(client[0], header, payload.empty() ? nullptr : payload.data(),
                                           &sig, &sigLen);
      // A signature is handed over only with success (a phone that reports "ready" with a
      // second word 0 ends the request with 0 and no signature).
      if ((sig != nullptr && rc != tolvane::RESULT_OK) || (sig == nullptr && sigLen != 0)) {
        std::abort();
      }
      if (rc != app.lastError) std::abort();
      std::free(sig);
    } else {
      const uint32_t rc = app.Login(client[0], header);
      if (rc != app.lastError) std::abort();
    }
    // The PIN never outlives the exchange.
    if (!KeyPinIsZero()) std::abort();
  }
  ::close(client[0]);
  ::close(client[1]);
  ::close(phoneEnd);
  pApp = nullptr;
  return 0;
}
