// SPDX-License-Identifier: LGPL-2.1-or-later
// The service's reading of a module's request: the header, the payload and the PIN
// transfers, as a worker (ThreadPKCS11client) reads them from its client connection. The
// input is everything the client sends; a well-behaved simulated phone answers the card
// work (PIN "1234" right, any other wrong, signatures without the confirmation dialog).
// Dialogs cannot come up here: a signature's PIN always comes from the client (the
// pinMode byte is set so), the phone never reports the card absent or blocked, and a
// client's transfer status 0xF4, which leads to the confirmation dialog, makes the phone
// stop the service for that request.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ByteReader.h"
#include "ByteWriter.h"
#include "CApp.h"
#include "DialogHandOff.h"
#include "FdPhone.h"
#include "LocalLink.h"
#include "MessageCodes.h"
#include "PhoneScript.h"
#include "ResultCodes.h"
#include "ServiceShutdown.h"
#include "SocketIo.h"
#include "SocketPairTransport.h"
#include "ThreadPKCS11client.h"

using namespace tolvane;

namespace {

CApp* theService = nullptr;

// The card as the phone reported it during pairing: two records, the certificates' bytes
// stand-ins (the service passes them on unread).
void LoadCertificates(CApp& app) {
  ByteWriter answer;
  answer.U32LE(0).U32LE(2);
  for (const char* name : {"CertAutenticacion", "CertFirmaDigital"}) {
    ByteWriter label;
    for (const char* c = name; *c; ++c) label.U8(uint8_t(*c)).U8(0);
    const std::vector<uint8_t> der(64, uint8_t(name[4]));
    answer.U8(0x01).U32LE(uint32_t(label.Size())).Bytes(label.Data().data(), label.Size());
    answer.U32LE(uint32_t(der.size())).Bytes(der.data(), der.size());
  }
  int phoneEnd = -1;
  app.pInterface = SocketPairTransport::Create(phoneEnd);
  fuzz::WriteAndEnd(phoneEnd, fuzz::EncryptedFrame(app, answer.Take()));
  if (app.GetCertificate() != RESULT_OK) std::abort();
  ::close(phoneEnd);
  app.pInterface->Destroy();
  app.pInterface = nullptr;
}

// Serves the card work until the link ends.
void PlayPhone(int fd) {
  fuzz::FdPhone phone(fd);
  uint32_t command = 0;
  std::vector<uint8_t> plain;
  while (phone.Receive(plain)) {
    const uint32_t word = U32LEAtOrZero(plain.data(), plain.size(), 0);
    if (word == CMD_LOGIN) {
      command = word;
      phone.Send({STATUS_READY});
    } else if (word == CMD_SIGN) {
      command = word;
      phone.Send({STATUS_READY, STATUS_PIN_REQUIRED});
    } else if (word == 0 && plain.size() >= 4) {
      const std::string pin(plain.begin() + 4, plain.end());
      if (pin != "1234") {
        phone.Send({STATUS_WRONG_PIN, 2});
      } else if (command == CMD_SIGN) {
        phone.Send({STATUS_ACCEPTED}, std::vector<uint8_t>(256, 0x5C));
      } else {
        phone.Send({STATUS_ACCEPTED});
      }
    } else if (word == STATUS_CONFIRM_REQUIRED) {
      ServiceShutdown::Begin();  // the confirmation dialog would wait for a person
      CancelDialogHandOffs();
    }
  }
}

std::string NextClientPath() {
  static unsigned counter = 0;
  char path[kClientPathSize] = {};
  std::snprintf(path, sizeof(path), "/tmp/%010u%010u", unsigned(::getpid()), ++counter);
  return path;
}

int ConnectTo(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) std::abort();
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

std::vector<uint8_t> ReadToEnd(int fd) {
  std::vector<uint8_t> out;
  uint8_t buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) {
      if (n < 0 && errno == EAGAIN) std::abort();  // the worker neither answered nor closed
      return out;
    }
    out.insert(out.end(), buf, buf + n);
  }
}

// A final reply is {0, n} and exactly n bytes, or exactly {code, 4}.
void CheckFinalReply(const std::vector<uint8_t>& reply) {
  ByteReader r(reply.data(), reply.size());
  uint32_t status = 0, length = 0;
  if (!r.ReadU32Host(status) || !r.ReadU32Host(length)) std::abort();
  if (status == 0 ? r.Remaining() != length : (length != kErrorReplyLength || r.Remaining() != 0)) {
    std::abort();
  }
}

bool KeyPinIsZero() {
  for (uint8_t b : keyPin)
    if (b != 0) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  theService = new CApp;
  theService->Initialize();
  fuzz::KeyChannel(*theService);
  LoadCertificates(*theService);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  std::vector<uint8_t> request(data, data + size);
  _RUVO_COMMAND_DATA header{};
  if (size >= sizeof(header)) std::memcpy(&header, data, sizeof(header));
  if (header.command == CMD_SIGN) request[4] = PIN_FROM_CLIENT;

  ServiceShutdown::Open();
  theService->lastError = 0;
  int phoneEnd = -1;
  theService->pInterface = SocketPairTransport::Create(phoneEnd);
  std::thread phone(PlayPhone, phoneEnd);

  const std::string path = NextClientPath();
  auto start = std::make_unique<tolvane::service::WorkerStart>();
  std::memcpy(start->clientPath, path.c_str(), path.size());
  std::future<void> listening = start->listening.get_future();
  std::thread worker(tolvane::service::ThreadPKCS11client, std::move(start));
  listening.wait();

  const int client = ConnectTo(path);
  SendOnce(client, request.data(), request.size());
  ::shutdown(client, SHUT_WR);
  const std::vector<uint8_t> reply = ReadToEnd(client);
  ::close(client);
  worker.join();
  ::shutdown(theService->pInterface->connSocket, SHUT_RDWR);
  phone.join();
  ::close(phoneEnd);
  theService->pInterface->Destroy();
  theService->pInterface = nullptr;

  if (!KeyPinIsZero()) std::abort();
  if (::access(path.c_str(), F_OK) == 0) std::abort();  // the worker removes its client path
  const bool wholeHeader = size >= sizeof(header);
  const size_t payload = header.dataLength ? size_t(header.labelLength) + header.dataLength : 0;
  const bool wholeRequest = wholeHeader && size - sizeof(header) >= payload;
  if (header.command == CMD_GET_CERTIFICATES && wholeRequest) CheckFinalReply(reply);
  // Probes, unknown commands and requests cut short get no answer at all.
  const bool answered = header.command == CMD_GET_CERTIFICATES || header.command == CMD_SIGN ||
                        header.command == CMD_LOGIN;
  if ((!answered || !wholeRequest) && !reply.empty()) std::abort();
  return 0;
}
