// SPDX-License-Identifier: LGPL-2.1-or-later
// The module's client side of the local service link: opening a working connection and
// the exchanges' small steps. Every send passes MSG_NOSIGNAL (SocketIo).
#pragma once
#include <cstddef>
#include <cstdint>

#include "LocalLink.h"
#include "link/RuvoPKCS11_ServiceLink.h"
#include "pk11_cryptoki.h"
#include "Timeouts.h"

// How GetSecureSocket reaches the client path. The service closes the rendezvous connection
// once the client path listens, so the first attempt normally succeeds; the growing waits are the
// fallback for a service that closes it earlier.
struct ConnectSchedule {
  // Every connect is bounded: a listener that does not take it (a full backlog) is no
  // service once this time is up.
  int rendezvousConnectMs = tolvane::module::kRendezvousConnectMs;
  int attemptTimeoutMs = tolvane::module::kClientPathAttemptMs;
  int rendezvousCloseWaitMs = tolvane::module::kRendezvousCloseWaitMs;
  unsigned attempts = tolvane::module::kClientPathAttempts;
  unsigned stepMicroseconds = tolvane::module::kClientPathStepMicroseconds;
};

// Opens a working connection on the fixed path (the real transport's Connect).
//   CKR_OK: *pSocket holds the working connection. It may not be connected: when no attempt
//     reached a worker (a service that went away after the rendezvous), the caller's first
//     send or receive fails.
//   CKR_FUNCTION_FAILED: no service, another user's service (its file on the path, or its
//     process as the peer), a rendezvous that does not take the connection within
//     rendezvousConnectMs, or no socket; *pSocket is -1.
// Talks only to a service running under our own user id; no connect blocks.
CK_RV GetSecureSocket(int* pSocket, const ConnectSchedule& schedule = ConnectSchedule());

// Receives exactly `length` bytes, going on after interruptions and partial reads:
// CKR_OK, or CKR_FUNCTION_FAILED at once on end of stream or a socket error.
CK_RV ReceiveFromSecureSocket(unsigned char* buffer, size_t length, int socket);

// Draws a client path "/tmp/" + 20 digits + zero byte from the system's secure random source.
// False (path unspecified) only when that source fails.
bool MakeClientPath(char (&path)[tolvane::kClientPathSize]);

// The exchanges' small steps on a working connection. Each is false when the link is empty,
// broken or closed by the service.

// The request header and its payload in one send.
bool SendRequest(ServiceLink& link, uint32_t command, uint32_t pinMode, const uint8_t* label,
                 uint32_t labelLength, const uint8_t* data, uint32_t dataLength);
// A _STATUS_HEADER {status, length} and `length` bytes in one send (the sent copy is wiped:
// it may hold the PIN).
bool SendStatus(ServiceLink& link, uint32_t status, const uint8_t* bytes, uint32_t length);
// Ends an exchange the service still waits on: a PIN transfer {0x80090036, 0} (the client
// gives up; its send result is ignored), then the close. Nothing happens on an empty link.
// The service's last result is then this give-up, which the next certificate fetch sees
// through (GetKeyObjects).
void GiveUpExchange(ServiceLink& link);
// One host-order status word.
bool ReceiveWord(ServiceLink& link, uint32_t& word);
// One _STATUS_HEADER.
bool ReceiveStatusHeader(ServiceLink& link, tolvane::_STATUS_HEADER& header);

// The presence probe (header {0, 0, 0, 0}, no reply): true when a working connection opened
// and took it. The service sets its last result to 0 on it. Touches no module state.
bool SendProbe();
