// SPDX-License-Identifier: LGPL-2.1-or-later
// The module's reading of what the service sends: the certificate list's final reply, the
// status words of a login and a signature, the tries left and the signature's final reply.
// An in-memory service behind the module's transport interface answers each connection
// with the input's piece for the command the module sent on it, then ends its side; the
// module runs a search, a login (again after a wrong PIN) and a signature against it. No
// socket, no fixed path, no root.
//
// TOLVANE_FUZZ_CERT may name a DER certificate: when the input's first bit says so, the
// certificate list is a valid one around it, so that the signature is reached. The next
// bits choose the signing mechanism.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include "ByteWriter.h"
#include "FuzzInput.h"
#include "LocalLink.h"
#include "MessageCodes.h"
#include "RuvoPKCS11_ServiceTransport.h"
#include "pk11_cryptoki.h"
#include "pk11_globaldata.h"

using namespace tolvane;

namespace {

struct Pieces {
  std::vector<uint8_t> certificates, login, sign;
};

// One connection: what the module sent so far and what the service has still to give.
struct MemoryConnection {
  std::vector<uint8_t> sent;
  bool answered = false;
  std::vector<uint8_t> reply;
  size_t read = 0;
};

class MemoryService final : public ServiceTransport {
 public:
  Pieces pieces;
  bool down = false;

  CK_RV Connect(int& connection) override {
    if (down) return CKR_FUNCTION_FAILED;
    connection = next_++;
    open_[connection] = MemoryConnection();
    return CKR_OK;
  }
  bool Send(int connection, const void* data, size_t n) override {
    auto it = open_.find(connection);
    if (it == open_.end()) std::abort();  // a connection used after its close
    MemoryConnection& c = it->second;
    const auto* b = static_cast<const uint8_t*>(data);
    c.sent.insert(c.sent.end(), b, b + n);
    if (!c.answered && c.sent.size() >= sizeof(_RUVO_COMMAND_DATA)) {
      uint32_t command = 0;
      std::memcpy(&command, c.sent.data(), sizeof(command));
      if (command == CMD_GET_CERTIFICATES) c.reply = pieces.certificates;
      if (command == CMD_LOGIN) c.reply = pieces.login;
      if (command == CMD_SIGN) c.reply = pieces.sign;
      c.answered = true;
    }
    return true;
  }
  bool Receive(int connection, void* buffer, size_t n) override {
    auto it = open_.find(connection);
    if (it == open_.end()) std::abort();
    MemoryConnection& c = it->second;
    // The service has said all it will and ended its side.
    if (c.reply.size() - c.read < n) return false;
    if (n) std::memcpy(buffer, c.reply.data() + c.read, n);
    c.read += n;
    return true;
  }
  void Close(int connection) override {
    if (open_.erase(connection) != 1) std::abort();  // closed twice, or never opened
  }
  size_t OpenConnections() const { return open_.size(); }

 private:
  int next_ = 100;
  std::map<int, MemoryConnection> open_;
};

MemoryService service;
std::vector<uint8_t> validList;  // {0, n} and a one-certificate list, when a DER was given

void LoadValidList() {
  const char* file = std::getenv("TOLVANE_FUZZ_CERT");
  if (file == nullptr) return;
  std::ifstream in(file, std::ios::binary);
  const std::vector<uint8_t> der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (der.empty()) return;
  const char label[] = "CertFirmaDigital";
  ByteWriter body;
  body.U32Host(1).U32Host(sizeof(label) - 1).Bytes(label, sizeof(label) - 1);
  body.U32Host(uint32_t(der.size())).Bytes(der.data(), der.size());
  ByteWriter reply;
  reply.U32Host(0).U32Host(uint32_t(body.Size())).Bytes(body.Data().data(), body.Size());
  validList = reply.Take();
}

CK_OBJECT_HANDLE FindPrivateKey(CK_SESSION_HANDLE session) {
  CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE wanted{CKA_CLASS, &keyClass, sizeof(keyClass)};
  CK_OBJECT_HANDLE found[8];
  CK_ULONG count = 0;
  if (C_FindObjectsInit(session, &wanted, 1) != CKR_OK) return CK_INVALID_HANDLE;
  C_FindObjects(session, found, 8, &count);
  C_FindObjectsFinal(session);
  return count > 0 ? found[0] : CK_INVALID_HANDLE;
}

void CheckPinCacheWiped() {
  if (!cryptokiMain.pin.Wiped()) std::abort();
}

const CK_MECHANISM_TYPE kMechanisms[] = {CKM_RSA_PKCS, CKM_SHA1_RSA_PKCS, CKM_SHA256_RSA_PKCS,
                                         CKM_SHA512_RSA_PKCS};

void Sign(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE type) {
  CK_MECHANISM mechanism{type, nullptr, 0};
  CK_BYTE digestInfo[51] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                            0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  if (C_SignInit(session, &mechanism, key) != CKR_OK) return;
  CK_ULONG length = 0;
  if (C_Sign(session, digestInfo, sizeof(digestInfo), nullptr, &length) != CKR_OK || length > 1024) return;
  std::vector<CK_BYTE> signature(length);
  CK_ULONG got = length;
  if (C_Sign(session, digestInfo, sizeof(digestInfo), signature.data(), &got) == CKR_OK && got != length) {
    std::abort();  // a signature is exactly as long as the key's modulus
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  LoadValidList();
  SetServiceTransport(&service);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  fuzz::FuzzInput in(data, size);
  const uint8_t choice = in.Byte();
  service.pieces.certificates = in.Piece();
  service.pieces.login = in.Piece();
  service.pieces.sign = in.Piece();
  if ((choice & 1) && !validList.empty()) service.pieces.certificates = validList;
  service.down = (choice & 0x80) != 0;

  if (C_Initialize(nullptr) != CKR_OK) std::abort();
  CK_SESSION_HANDLE session = 0;
  if (C_OpenSession(kSlotId, CKF_SERIAL_SESSION, nullptr, nullptr, &session) == CKR_OK) {
    const CK_OBJECT_HANDLE key = FindPrivateKey(session);
    CK_UTF8CHAR pin[] = "1234";
    CK_RV rv = CKR_PIN_INCORRECT;
    for (int attempt = 0; attempt < 3 && rv == CKR_PIN_INCORRECT; ++attempt) {
      rv = C_Login(session, CKU_USER, pin, 4);
    }
    if (key != CK_INVALID_HANDLE) Sign(session, key, kMechanisms[(choice >> 1) & 3]);
    C_Logout(session);
    CheckPinCacheWiped();
    // Only a kept login exchange may still be open, and the logout ended it.
    if (service.OpenConnections() != 0) std::abort();
    C_CloseSession(session);
  }
  C_Finalize(nullptr);
  CheckPinCacheWiped();
  if (service.OpenConnections() != 0) std::abort();
  return 0;
}
