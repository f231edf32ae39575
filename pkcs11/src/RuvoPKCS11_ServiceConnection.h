// The module's client side of the local service link: opening a working connection and
// the exchanges' small steps. Every send passes MSG_NOSIGNAL (SocketIo).
#pragma once
#include <cstddef>
#include <cstdint>

#include "LocalLink.h"
#include "pk11_cryptoki.h"

// How GetSecureSocket reaches the client path. The service closes the rendezvous connection
// once the client path listens, so the first attempt normally succeeds; the growing waits are the
// fallback for a service that closes it earlier.
struct ConnectSchedule {
  int rendezvousCloseWaitMs = 1000;
  unsigned attempts = 40;
  unsigned stepMicroseconds = 100000;  // wait before attempt k: k steps
};

// Opens a working connection: 0 (CKR_OK) with the descriptor in *pSocket, or
// CKR_FUNCTION_FAILED. Talks only to a service running under our own user id.
CK_RV GetSecureSocket(int* pSocket, const ConnectSchedule& schedule = ConnectSchedule());

// Receives exactly `length` bytes, going on after interruptions and partial reads;
// 0 on success, CKR_FUNCTION_FAILED at once on end of stream or a socket error.
CK_RV ReceiveFromSecureSocket(unsigned char* buffer, size_t length, int socket);

// Draws a client path "/tmp/" + 20 digits + zero byte from the system's secure random source.
bool MakeClientPath(char (&path)[tolvane::CLIENT_PATH_SIZE]);

// The request header and its payload in one send.
bool SendRequest(int socket, uint32_t command, uint32_t pinMode, const uint8_t* label,
                 uint32_t labelLength, const uint8_t* data, uint32_t dataLength);
// A _STATUS_HEADER {status, length} and `length` bytes in one send.
bool SendStatus(int socket, uint32_t status, const uint8_t* bytes, uint32_t length);
// One host-order status word.
bool ReceiveWord(int socket, uint32_t& word);
// One _STATUS_HEADER.
bool ReceiveStatusHeader(int socket, tolvane::_STATUS_HEADER& header);
