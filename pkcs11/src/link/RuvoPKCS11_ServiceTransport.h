// SPDX-License-Identifier: LGPL-2.1-or-later
// The module's way to the service, behind one small interface: open a working connection,
// send on it, receive from it, close it. The real transport reaches the wizard's service on
// its fixed rendezvous path (UnixServiceTransport); tests and the fuzzer install one of their
// own that serves the conversation in memory.
#pragma once
#include <cstddef>

#include "pk11_cryptoki.h"

class ServiceTransport {
 public:
  virtual ~ServiceTransport() = default;

  // Opens one working connection.
  //   CKR_OK: `connection` names it; it must be given back with Close. CKR_OK does not mean
  //     that a service took the connection: a service that went away after the rendezvous
  //     leaves a connection whose first Send or Receive fails, and the caller reports its
  //     own failure then.
  //   CKR_FUNCTION_FAILED: no service (nothing listens, another user's process listens, or
  //     no socket could be made); `connection` is left as it was and nothing is to close.
  virtual CK_RV Connect(int& connection) = 0;

  // Sends all n bytes in one go. True when all of them were taken; false when the
  // connection is broken or closed by the service (never a SIGPIPE).
  virtual bool Send(int connection, const void* data, size_t n) = 0;

  // Receives exactly n bytes, waiting as long as the service takes. True when all n came;
  // false on end of stream or a broken connection (what arrived is then unspecified).
  virtual bool Receive(int connection, void* buffer, size_t n) = 0;

  // Gives the connection back. Nothing is sent; the service sees the end of the stream.
  virtual void Close(int connection) = 0;
};

// The transport every exchange uses: the real one unless a test installed another.
ServiceTransport& CurrentServiceTransport();

// Installs `transport` for the exchanges opened from now on (null: the real one again).
// Connections already open keep the transport that opened them. The caller keeps it alive
// while any of its connections is open.
void SetServiceTransport(ServiceTransport* transport);
