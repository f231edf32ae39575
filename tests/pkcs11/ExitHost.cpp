// SPDX-License-Identifier: LGPL-2.1-or-later
// An application that registers its exit handler before it loads the module and calls
// C_Finalize from it, as some do; it makes no OpenSSL call of its own, so that OpenSSL is
// first set up by the module and cleans up before the handler runs. It serves a minimal
// service itself (a login that takes any PIN, the certificate list read from a file) so
// that a hash-and-sign operation is under way at exit.
// Usage: ExitHost MODULE LIST_FILE; exit code 0 when the handler's C_Finalize returned
// CKR_OK, other codes for the step that failed.
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "LocalLink.h"
#include "MessageCodes.h"
#include "ResultCodes.h"
#include "SocketIo.h"
#include "pk11_cryptoki.h"

namespace {

CK_FUNCTION_LIST_PTR module = nullptr;
std::vector<uint8_t> certificateList;

void FinalizeAtExit() {
  if (module == nullptr) return;
  ::_exit(module->C_Finalize(nullptr) == CKR_OK ? 0 : 10);
}

sockaddr_un Address(const char* path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path, sizeof(a.sun_path) - 1);
  return a;
}

void Answer(int fd) {
  tolvane::_RUVO_COMMAND_DATA h{};
  if (!tolvane::ReceiveAll(fd, &h, sizeof(h))) return;
  if (h.command == tolvane::CMD_LOGIN) {
    uint32_t word = tolvane::STATUS_PIN_REQUIRED;
    tolvane::SendOnce(fd, &word, sizeof(word));
    tolvane::_STATUS_HEADER t{};
    std::vector<uint8_t> pin(64);
    if (!tolvane::ReceiveAll(fd, &t, sizeof(t)) || t.length > pin.size() || !tolvane::ReceiveAll(fd, pin.data(), t.length)) return;
    word = tolvane::STATUS_ACCEPTED;
    tolvane::SendOnce(fd, &word, sizeof(word));
    tolvane::ReceiveAll(fd, &t, sizeof(t));
  } else if (h.command == tolvane::CMD_GET_CERTIFICATES) {
    std::vector<uint8_t> reply(8);
    const uint32_t header[2] = {0, uint32_t(certificateList.size())};
    std::memcpy(reply.data(), header, sizeof(header));
    reply.insert(reply.end(), certificateList.begin(), certificateList.end());
    tolvane::SendOnce(fd, reply.data(), reply.size());
  }
}

// One connection after another: the client path, then the one request on it.
void Serve(int listener) {
  for (;;) {
    const int rendezvous = ::accept(listener, nullptr, nullptr);
    if (rendezvous < 0) continue;
    char path[tolvane::kClientPathSize] = {};
    const bool named = tolvane::ReceiveAll(rendezvous, path, sizeof(path)) && tolvane::IsValidClientPath(path, sizeof(path));
    int worker = named ? ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    sockaddr_un a = Address(path);
    if (worker >= 0 && (::bind(worker, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(worker, 1) != 0)) {
      ::close(worker);
      worker = -1;
    }
    ::close(rendezvous);
    if (worker < 0) continue;
    const int fd = ::accept(worker, nullptr, nullptr);
    ::close(worker);
    ::unlink(path);
    if (fd >= 0) {
      Answer(fd);
      ::close(fd);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::atexit(FinalizeAtExit);
  std::ifstream in(argv[2], std::ios::binary);
  certificateList.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  ::unlink(tolvane::kRendezvousSocketPath);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a = Address(tolvane::kRendezvousSocketPath);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(listener, 5) != 0) return 3;
  std::thread(Serve, listener).detach();

  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return 20;
  auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
  if (get == nullptr || get(&module) != CKR_OK) return 21;
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  if (module->C_Initialize(&args) != CKR_OK) return 22;
  CK_SESSION_HANDLE s = 0;
  if (module->C_OpenSession(0x5255564F, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) return 23;
  CK_UTF8CHAR pin[] = "1234";
  if (module->C_Login(s, CKU_USER, pin, 4) != CKR_OK) return 24;
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE wanted{CKA_CLASS, &cls, sizeof(cls)};
  CK_OBJECT_HANDLE key = 0;
  CK_ULONG n = 0;
  if (module->C_FindObjectsInit(s, &wanted, 1) != CKR_OK) return 25;
  module->C_FindObjects(s, &key, 1, &n);
  module->C_FindObjectsFinal(s);
  if (n != 1) return 26;
  CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
  if (module->C_SignInit(s, &m, key) != CKR_OK) return 27;
  if (module->C_SignUpdate(s, pin, 4) != CKR_OK) return 28;
  std::exit(30);  // the handler ends the process with its own code
}
