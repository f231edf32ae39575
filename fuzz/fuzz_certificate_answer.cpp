// SPDX-License-Identifier: LGPL-2.1-or-later
// The phone's certificate answer: CApp::GetCertificate reads it from a scripted phone over a
// socketpair, then GetAvailableCertificate turns it into the module's list. Whatever the
// phone sent, the list must be whole: its entries fill it exactly.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ByteReader.h"
#include "CApp.h"
#include "FuzzInput.h"
#include "PhoneScript.h"
#include "ResultCodes.h"
#include "SocketPairTransport.h"

namespace {

void CheckList(const uint8_t* list, uint32_t length, uint32_t certCount) {
  tolvane::ByteReader r(list, length);
  uint32_t count = 0;
  if (!r.ReadU32Host(count) || count > certCount) std::abort();
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t n = 0;
    const uint8_t* p = nullptr;
    if (!r.ReadU32Host(n) || !r.ReadBytes(n, p) || !r.ReadU32Host(n) || !r.ReadBytes(n, p)) {
      std::abort();  // the service would hand the module a list that runs past its end
    }
  }
  // Private records are left out of the list but not of the count: only zero bytes follow.
  for (size_t i = r.Position(); i < length; ++i)
    if (list[i] != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  fuzz::FuzzInput in(data, size);
  CApp app;
  fuzz::KeyChannel(app);
  int phoneEnd = -1;
  app.pInterface = SocketPairTransport::Create(phoneEnd);
  if (app.pInterface == nullptr) return 0;
  int sizes = 1 << 20;
  ::setsockopt(phoneEnd, SOL_SOCKET, SO_SNDBUF, &sizes, sizeof(sizes));
  const std::vector<uint8_t> link = fuzz::PhoneBytes(app, in, 2);
  if (fuzz::WriteAndEnd(phoneEnd, link)) {
    const uint32_t rc = app.GetCertificate();
    uint8_t* list = nullptr;
    uint32_t length = 0;
    const uint32_t status = app.GetAvailableCertificate(&list, &length);
    if (status != app.lastError) std::abort();
    if (list != nullptr) CheckList(list, length, app.certCount);
    if (rc != tolvane::RESULT_OK && rc != tolvane::RESULT_CERT_UNVERIFIED && app.certCount != 0) {
      std::abort();  // a refused answer must leave no certificate for the module
    }
    std::free(list);
  }
  ::close(phoneEnd);
  return 0;  // the CApp destroys the transport and drops the certificates

}
