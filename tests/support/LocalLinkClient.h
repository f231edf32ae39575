// SPDX-License-Identifier: LGPL-2.1-or-later
// A test client that speaks the local service link as the PKCS#11 module does: the
// rendezvous connection with its 26-byte client path, the working connection, the
// request header and payload, PIN transfers, status words and final replies. Every read
// is bounded, so that a test never hangs on a silent service.
#pragma once
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "LocalLink.h"

class LocalLinkClient {
 public:
  LocalLinkClient() : path_(FreshClientPath()) {}
  explicit LocalLinkClient(std::string path) : path_(std::move(path)) {}
  ~LocalLinkClient() {
    Close();
    CloseRendezvous();
  }
  LocalLinkClient(const LocalLinkClient&) = delete;
  LocalLinkClient& operator=(const LocalLinkClient&) = delete;

  // "/tmp/" and 20 random digits, as the module forms it.
  static std::string FreshClientPath() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    char text[32];
    std::snprintf(text, sizeof(text), "/tmp/%020llu",
                  (unsigned long long)(rng() % 10000000000000000000ull));
    return text;
  }

  static sockaddr_un Address(const std::string& path) {
    sockaddr_un a;
    std::memset(&a, 0, sizeof(a));
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    return a;
  }

  static int ConnectTo(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const sockaddr_un a = Address(path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  const std::string& Path() const { return path_; }
  int Fd() const { return fd_; }

  // Connects to the rendezvous socket and sends `bytes` in one send.
  bool SendRendezvous(const void* bytes, size_t n) {
    CloseRendezvous();
    rendezvous_ = ConnectTo(tolvane::kRendezvousSocketPath);
    if (rendezvous_ < 0) return false;
    return ::send(rendezvous_, bytes, n, MSG_NOSIGNAL) == ssize_t(n);
  }
  // The 26 bytes of our client path.
  bool SendRendezvous() {
    char bytes[tolvane::kClientPathSize] = {};
    std::memcpy(bytes, path_.c_str(), std::min(path_.size(), sizeof(bytes) - 1));
    return SendRendezvous(bytes, sizeof(bytes));
  }

  // True once the service has closed the rendezvous connection (within `ms`).
  bool WaitRendezvousClosed(int ms = 5000) { return WaitPeerClosed(rendezvous_, ms); }

  // One connection attempt to the client path.
  bool ConnectOnce() {
    Close();
    fd_ = ConnectTo(path_);
    return fd_ >= 0;
  }

  // The module's way in: rendezvous, wait for its close, connect. `firstAttempt` tells
  // whether the first connection attempt already succeeded; later attempts follow the
  // module's growing pauses, bounded here to a few seconds.
  bool Open(bool* firstAttempt = nullptr) {
    if (!SendRendezvous() || !WaitRendezvousClosed()) return false;
    bool ok = ConnectOnce();
    if (firstAttempt) *firstAttempt = ok;
    for (int k = 1; !ok && k < 10; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100 * k));
      ok = ConnectOnce();
    }
    CloseRendezvous();
    return ok;
  }

  bool SendRequest(uint32_t command, uint32_t pinMode = 0, const std::vector<uint8_t>& label = {},
                   const std::vector<uint8_t>& data = {}) {
    tolvane::_RUVO_COMMAND_DATA h{command, pinMode, uint32_t(label.size()),
                                  uint32_t(data.size())};
    return SendHeader(h, label, data);
  }
  // A header with any field values, followed by the given payload bytes, in one send.
  bool SendHeader(const tolvane::_RUVO_COMMAND_DATA& h, const std::vector<uint8_t>& label = {},
                  const std::vector<uint8_t>& data = {}) {
    std::vector<uint8_t> bytes(sizeof(h));
    std::memcpy(bytes.data(), &h, sizeof(h));
    bytes.insert(bytes.end(), label.begin(), label.end());
    bytes.insert(bytes.end(), data.begin(), data.end());
    return SendBytes(bytes);
  }
  // The PIN transfer {0, n} and the n PIN bytes, in one send.
  bool SendPin(const std::string& pin) {
    std::vector<uint8_t> bytes(8);
    const uint32_t head[2] = {0, uint32_t(pin.size())};
    std::memcpy(bytes.data(), head, 8);
    bytes.insert(bytes.end(), pin.begin(), pin.end());
    return SendBytes(bytes);
  }
  // A status header {status, length} alone (a give-up transfer, the login acknowledgement).
  bool SendStatus(uint32_t status, uint32_t length = 0) {
    const uint32_t head[2] = {status, length};
    return SendBytes(std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(head),
                                          reinterpret_cast<const uint8_t*>(head) + 8));
  }
  bool SendBytes(const std::vector<uint8_t>& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }

  // Reads exactly n bytes within `ms`; false on timeout or close.
  bool Read(void* out, size_t n, int ms = 10000) {
    auto* p = static_cast<uint8_t*>(out);
    size_t got = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got < n) {
      const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                               end - std::chrono::steady_clock::now())
                               .count());
      pollfd pfd{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&pfd, 1, left) <= 0) return false;
      const ssize_t r = ::recv(fd_, p + got, n - got, 0);
      if (r <= 0) return false;
      got += size_t(r);
    }
    return true;
  }
  bool ReadWord(uint32_t& word, int ms = 10000) { return Read(&word, 4, ms); }
  // The final reply: {status, length} and, on success, the body.
  bool ReadFinalReply(uint32_t& status, std::vector<uint8_t>& body, int ms = 10000) {
    uint32_t head[2];
    if (!Read(head, 8, ms)) return false;
    status = head[0];
    body.clear();
    if (status != 0) return head[1] == tolvane::kErrorReplyLength;
    body.resize(head[1]);
    return head[1] == 0 || Read(body.data(), body.size(), ms);
  }
  // True when the service closed the working connection within `ms`; `extra` receives
  // whatever came before the close.
  bool WaitClosed(int ms = 10000, std::vector<uint8_t>* extra = nullptr) {
    return WaitPeerClosed(fd_, ms, extra);
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void CloseRendezvous() {
    if (rendezvous_ >= 0) ::close(rendezvous_);
    rendezvous_ = -1;
  }

 private:
  static bool WaitPeerClosed(int fd, int ms, std::vector<uint8_t>* extra = nullptr) {
    if (fd < 0) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                               end - std::chrono::steady_clock::now())
                               .count());
      pollfd pfd{fd, POLLIN, 0};
      if (left <= 0 || ::poll(&pfd, 1, left) <= 0) return false;
      uint8_t buf[256];
      const ssize_t r = ::recv(fd, buf, sizeof(buf), 0);
      if (r == 0) return true;
      if (r < 0) return errno == ECONNRESET;  // closed with our bytes unread
      if (extra) extra->insert(extra->end(), buf, buf + r);
    }
  }

  std::string path_;
  int rendezvous_ = -1;
  int fd_ = -1;
};
