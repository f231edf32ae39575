// SPDX-License-Identifier: LGPL-2.1-or-later
#include "link/RuvoPKCS11_UnixServiceTransport.h"

#include <unistd.h>

#include <atomic>
#include <new>

#include "SocketIo.h"
#include "link/RuvoPKCS11_ServiceConnection.h"

CK_RV UnixServiceTransport::Connect(int& connection) {
  int fd = -1;
  if (GetSecureSocket(&fd) != CKR_OK) return CKR_FUNCTION_FAILED;
  connection = fd;
  return CKR_OK;
}

bool UnixServiceTransport::Send(int connection, const void* data, size_t n) {
  return tolvane::SendOnce(connection, data, n);
}

bool UnixServiceTransport::Receive(int connection, void* buffer, size_t n) {
  return ReceiveFromSecureSocket(static_cast<unsigned char*>(buffer), n, connection) == CKR_OK;
}

void UnixServiceTransport::Close(int connection) {
  if (connection >= 0) ::close(connection);
}

namespace {

// Never destroyed (static storage, no destructor registered): an application's exit
// handler may still reach the module after our static destructors ran.
alignas(UnixServiceTransport) unsigned char realStorage[sizeof(UnixServiceTransport)];
UnixServiceTransport* const real = new (realStorage) UnixServiceTransport();

std::atomic<ServiceTransport*> installed{nullptr};

}  // namespace

ServiceTransport& CurrentServiceTransport() {
  ServiceTransport* t = installed.load();
  return t ? *t : *real;
}

void SetServiceTransport(ServiceTransport* transport) { installed.store(transport); }
