// SPDX-License-Identifier: LGPL-2.1-or-later
// Test support for the WiFi transport: reading a pairing code as the phone does, and an
// in-test phone (a thread) that announces itself with the code's key, accepts the PC's
// connection back and answers one command over the channel.
#pragma once
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CApp.h"
#include "ResultCodes.h"
#include "SocketIo.h"
#include "TestFiles.h"
#include "UniqueFd.h"

namespace wifitest {

// The machine's first IPv4 address that is not 127.0.0.1 (what the transport picks), or "".
inline std::string FirstNonLoopbackIPv4() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* e = list; e && found.empty(); e = e->ifa_next) {
    if (!e->ifa_addr || e->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(e->ifa_addr)->sin_addr, text,
                sizeof(text));
    if (std::strcmp(text, "127.0.0.1") != 0) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

#define SKIP_WITHOUT_LAN_ADDRESS()                                                          \
  do {                                                                                      \
    if (wifitest::FirstNonLoopbackIPv4().empty())                                           \
      GTEST_SKIP() << "this machine has no IPv4 address other than 127.0.0.1, so the WiFi " \
                      "transport has nothing to listen on";                                 \
  } while (0)

// What a phone reads from the QR text.
struct PairingCode {
  bool valid = false;
  uint16_t marker = 0;
  uint8_t address[4] = {};
  uint16_t port = 0;
  uint8_t random[16] = {};
  uint8_t key[32] = {};  // SHA-256 of the random bytes
};

inline PairingCode DecodePairingCode(const std::string& text) {
  PairingCode code;
  uint8_t bytes[64] = {};
  const int n = EVP_DecodeBlock(bytes, reinterpret_cast<const unsigned char*>(text.data()),
                                int(text.size()));
  if (n != 24) return code;  // 32 characters without padding decode to exactly 24 bytes
  code.marker = uint16_t(bytes[0] | bytes[1] << 8);
  std::memcpy(code.address, bytes + 2, 4);
  code.port = uint16_t(bytes[6] | bytes[7] << 8);
  std::memcpy(code.random, bytes + 8, 16);
  unsigned len = 0;
  code.valid = EVP_Digest(code.random, 16, code.key, &len, EVP_sha256(), nullptr) == 1;
  return code;
}

// Announcement plaintext: {address as a u32 LE number, first dotted number most
// significant}, {u32 LE version}, description.
inline std::vector<uint8_t> Announcement(uint32_t address, uint32_t version,
                                         const std::string& description) {
  std::vector<uint8_t> p;
  for (uint32_t v : {address, version})
    for (int i = 0; i < 4; ++i) p.push_back(uint8_t(v >> (8 * i)));
  p.insert(p.end(), description.begin(), description.end());
  return p;
}

constexpr uint32_t kLoopbackNumber = 0x7F000001;  // 127.0.0.1

// Encrypts with the channel's cipher under `key` and frames it: {u32 LE length, ciphertext}.
inline std::vector<uint8_t> Frame(const uint8_t key[32], const std::vector<uint8_t>& plain) {
  CApp cipher;
  cipher.SetSharedKey(key, 32);
  uint8_t* out = nullptr;
  uint32_t n = 0;
  cipher.Encrypt(plain.data(), uint32_t(plain.size()), &out, &n);
  std::vector<uint8_t> frame(4 + size_t(n));
  for (int i = 0; i < 4; ++i) frame[i] = uint8_t(n >> (8 * i));
  if (n) std::memcpy(frame.data() + 4, out, n);
  std::free(out);
  return frame;
}

// Reads one frame and decrypts it under `key`; empty on failure.
inline std::vector<uint8_t> ReadFrame(int fd, const uint8_t key[32]) {
  uint8_t len[4];
  if (!tolvane::ReceiveAll(fd, len, 4)) return {};
  const uint32_t n = uint32_t(len[0] | len[1] << 8 | len[2] << 16 | uint32_t(len[3]) << 24);
  if (n == 0 || n > 65536) return {};
  std::vector<uint8_t> body(n);
  if (!tolvane::ReceiveAll(fd, body.data(), n)) return {};
  CApp cipher;
  cipher.SetSharedKey(key, 32);
  uint8_t* out = nullptr;
  uint32_t outLen = 0;
  std::vector<uint8_t> plain;
  if (cipher.Decrypt(body.data(), n, &out, &outLen) == tolvane::RESULT_OK)
    plain.assign(out, out + outLen);
  std::free(out);
  return plain;
}

inline tolvane::UniqueFd ConnectTo(const uint8_t address[4], uint16_t port) {
  tolvane::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  std::memcpy(&a.sin_addr, address, 4);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) fd.Reset();
  return fd;
}

// True once a socket is listening on `port` (read from the kernel's TCP table).
inline bool IsListening(uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  char wanted[8];
  std::snprintf(wanted, sizeof(wanted), ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == wanted) return true;
  }
  return false;
}

// Waits up to `seconds` for `done()`; the bound keeps a broken transport from hanging the run.
template <typename F>
bool WaitFor(F done, int seconds = 10) {
  return testsupport::WaitFor(done, seconds * 1000, 5);
}

// Someone else on the network: connects to the pairing port (retrying until the PC listens)
// and sends `bytes`. TurnedAway() tells whether the PC then closed the connection (bounded).
class Intruder {
 public:
  Intruder(const PairingCode& code, const std::vector<uint8_t>& bytes) {
    WaitFor([&] { return (fd_ = ConnectTo(code.address, code.port)).Valid(); });
    if (fd_.Valid() && !bytes.empty()) tolvane::SendOnce(fd_.Get(), bytes.data(), bytes.size());
  }
  bool Connected() const { return fd_.Valid(); }
  bool TurnedAway(int seconds = 15) {
    pollfd p{fd_.Get(), POLLIN, 0};
    if (::poll(&p, 1, seconds * 1000) != 1) return false;
    uint8_t b[64];
    return ::recv(fd_.Get(), b, sizeof(b), MSG_DONTWAIT) <= 0;
  }

 private:
  tolvane::UniqueFd fd_;
};

// A frame of `n` random bytes that does not decrypt under `key`: what a stranger without
// the pairing code can send.
inline std::vector<uint8_t> GarbageFrame(const uint8_t key[32], uint32_t n = 16) {
  CApp cipher;
  cipher.SetSharedKey(key, 32);
  for (;;) {
    std::vector<uint8_t> frame(4 + size_t(n));
    for (int i = 0; i < 4; ++i) frame[i] = uint8_t(n >> (8 * i));
    for (uint32_t i = 0; i < n; ++i) frame[4 + i] = uint8_t(std::rand());
    uint8_t* out = nullptr;
    uint32_t outLen = 0;
    const uint32_t rc = cipher.Decrypt(frame.data() + 4, n, &out, &outLen);
    std::free(out);
    if (rc != tolvane::RESULT_OK) return frame;
  }
}

// The phone in a thread. It listens on 127.0.0.1 at the code's port, sends `announcement`
// (encrypted with `key`) to the code's address and port, accepts the PC's connection back
// and, when `answer` is set, reads one command and answers it.
class InTestPhone {
 public:
  struct Script {
    std::vector<uint8_t> announcement;
    const uint8_t* key = nullptr;  // defaults to the code's key
    bool listenBack = true;
    std::vector<uint8_t> answer;   // plaintext answer to the first command; empty: stay silent
    std::vector<uint8_t> rawFrame; // sent as it is instead of the encrypted announcement
  };

  InTestPhone(const PairingCode& code, Script script) : code_(code), script_(std::move(script)) {
    if (script_.key == nullptr) script_.key = code_.key;
    if (script_.listenBack) {
      listener_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      const int reuse = 1;  // takes a port that LoopbackPort holds for it
      ::setsockopt(listener_.Get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(code_.port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
          ::listen(listener_.Get(), 4) != 0)
        listener_.Reset();
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~InTestPhone() { Join(); }

  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  bool listening() const { return !script_.listenBack || listener_.Valid(); }
  // Filled by the thread (read after Join).
  std::vector<uint8_t> command;
  bool acceptedBack = false;
  std::atomic<bool> gotCommand{false};
  bool linkEnded = false;  // the PC's connection back ended (silent script)

 private:
  void Run() {
    {
      // The PC listens only once its Connect runs: try again until then.
      tolvane::UniqueFd out;
      WaitFor([&] { return (out = ConnectTo(code_.address, code_.port)).Valid(); });
      if (!out.Valid()) return;
      const auto frame = script_.rawFrame.empty() ? Frame(script_.key, script_.announcement)
                                                  : script_.rawFrame;
      tolvane::SendOnce(out.Get(), frame.data(), frame.size());
    }
    if (!listener_.Valid()) return;
    pollfd p{listener_.Get(), POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return;
    tolvane::UniqueFd back(::accept(listener_.Get(), nullptr, nullptr));
    if (!back.Valid()) return;
    acceptedBack = true;
    pollfd r{back.Get(), POLLIN, 0};
    if (::poll(&r, 1, 10000) != 1) return;
    command = ReadFrame(back.Get(), code_.key);
    gotCommand = true;
    if (script_.answer.empty()) {
      // Wait (bounded) for the PC to end the link.
      uint8_t b;
      pollfd e{back.Get(), POLLIN, 0};
      linkEnded = ::poll(&e, 1, 10000) == 1 && ::recv(back.Get(), &b, 1, 0) <= 0;
      return;
    }
    const auto frame = Frame(code_.key, script_.answer);
    tolvane::SendOnce(back.Get(), frame.data(), frame.size());
  }

  PairingCode code_;
  Script script_;
  tolvane::UniqueFd listener_;
  std::thread thread_;
};

}  // namespace wifitest
