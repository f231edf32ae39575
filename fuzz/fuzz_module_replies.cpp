// The module's reading of what the service sends: the certificate list's final reply, the
// status words of a login and a signature, the tries left and the signature's final reply.
// A scripted service on the rendezvous socket answers each request with the input's piece
// for its command, written whole before the module reads, then ends its side; the module
// runs a search, a login (again after a wrong PIN) and a signature against it.
//
// The rendezvous path is fixed, so the harness takes a /tmp of its own (a mount namespace;
// it must run as root) and never meets a real service or a test. TOLVANE_FUZZ_CERT may name
// a DER certificate: when the input's first bit says so, the certificate list is a valid
// one around it, so that the signature is reached.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "ByteWriter.h"
#include "FuzzInput.h"
#include "LocalLink.h"
#include "MessageCodes.h"
#include "PrivateTmp.h"
#include "SocketIo.h"
#include "pk11_cryptoki.h"
#include "pk11_globaldata.h"

using namespace tolvane;

namespace {

struct Pieces {
  std::vector<uint8_t> certificates, login, sign;
};

std::mutex piecesMutex;
Pieces current;
std::vector<uint8_t> validList;  // {0, n} and a one-certificate list, when a DER was given

int listener = -1;
std::atomic<int> handlersRunning{0};

sockaddr_un Address(const char* path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path, sizeof(a.sun_path) - 1);
  return a;
}

void Drain(int fd) {
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return;  // bounded: a module that neither sends nor closes
    if (::recv(fd, buf, sizeof(buf), 0) <= 0) return;
  }
}

// One working connection: read the request, answer with the piece, wait for the module to go.
void Handle(int listening, std::vector<char> path) {
  const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listening);
  ::unlink(path.data());
  if (fd >= 0) {
    _RUVO_COMMAND_DATA header{};
    if (ReceiveAll(fd, &header, sizeof(header))) {
      std::vector<uint8_t> payload(size_t(header.labelLength) + header.dataLength);
      ReceiveAll(fd, payload.data(), payload.size());
      std::vector<uint8_t> answer;
      {
        std::lock_guard<std::mutex> lock(piecesMutex);
        if (header.command == CMD_GET_CERTIFICATES) answer = current.certificates;
        if (header.command == CMD_LOGIN) answer = current.login;
        if (header.command == CMD_SIGN) answer = current.sign;
      }
      if (!answer.empty()) SendOnce(fd, answer.data(), answer.size());
    }
    ::shutdown(fd, SHUT_WR);
    Drain(fd);
    ::close(fd);
  }
  --handlersRunning;
}

void Serve() {
  for (;;) {
    const int rendezvous = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (rendezvous < 0) continue;
    std::vector<char> path(CLIENT_PATH_SIZE + 1, 0);
    if (ReceiveAll(rendezvous, path.data(), CLIENT_PATH_SIZE) &&
        IsValidClientPath(path.data(), CLIENT_PATH_SIZE)) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a = Address(path.data());
      ::unlink(path.data());
      if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(fd, 5) == 0) {
        ++handlersRunning;
        std::thread(Handle, fd, path).detach();
      } else if (fd >= 0) {
        ::close(fd);
      }
    }
    ::close(rendezvous);  // the worker listens: the module connects at its first try
  }
}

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
  for (uint8_t b : cryptokiMain.pin)
    if (b != 0) std::abort();
  if (cryptokiMain.pinLength != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!testsupport::UsePrivateTmp()) {
    std::fprintf(stderr, "fuzz_module_replies: needs a private /tmp (run as root)\n");
    std::exit(1);
  }
  LoadValidList();
  listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a = Address(RENDEZVOUS_SOCKET_PATH);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(listener, 16) != 0) {
    std::exit(1);
  }
  std::thread(Serve).detach();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  fuzz::FuzzInput in(data, size);
  const uint8_t choice = in.Byte();
  {
    std::lock_guard<std::mutex> lock(piecesMutex);
    current.certificates = in.Piece();
    current.login = in.Piece();
    current.sign = in.Piece();
    if ((choice & 1) && !validList.empty()) current.certificates = validList;
  }

  if (C_Initialize(nullptr) != CKR_OK) std::abort();
  CK_SESSION_HANDLE session = 0;
  if (C_OpenSession(SLOT_ID, CKF_SERIAL_SESSION, nullptr, nullptr, &session) == CKR_OK) {
    const CK_OBJECT_HANDLE key = FindPrivateKey(session);
    CK_UTF8CHAR pin[] = "1234";
    CK_RV rv = CKR_PIN_INCORRECT;
    for (int attempt = 0; attempt < 3 && rv == CKR_PIN_INCORRECT; ++attempt) {
      rv = C_Login(session, CKU_USER, pin, 4);
    }
    if (key != CK_INVALID_HANDLE) {
      CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
      CK_BYTE digestInfo[51] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
      if (C_SignInit(session, &mechanism, key) == CKR_OK) {
        CK_ULONG length = 0;
        if (C_Sign(session, digestInfo, sizeof(digestInfo), nullptr, &length) == CKR_OK && length <= 1024) {
          std::vector<CK_BYTE> signature(length);
          CK_ULONG got = length;
          if (C_Sign(session, digestInfo, sizeof(digestInfo), signature.data(), &got) == CKR_OK &&
              got != length) {
            std::abort();  // a signature is exactly as long as the key's modulus
          }
        }
      }
    }
    C_Logout(session);
    CheckPinCacheWiped();
    C_CloseSession(session);
  }
  C_Finalize(nullptr);
  CheckPinCacheWiped();
  // Every connection of this input ends with the module's sessions.
  for (int waited = 0; handlersRunning.load() != 0; ++waited) {
    if (waited > 20000) std::abort();
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return 0;
}
