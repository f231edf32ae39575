// SPDX-License-Identifier: LGPL-2.1-or-later
// A stand-in for the wizard's service: binds the rendezvous socket, and for each request
// names nothing, binds the client path the module sent, accepts the working connection and
// hands it to the next scripted conversation. Conversations run one at a time on the
// service's thread; every read has a time limit so that a faulty module never hangs a test.
#pragma once
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LocalLink.h"
#include "SocketIo.h"
#include "UniqueFd.h"

namespace pkcs11test {

// The service's side of one working connection.
class Conversation {
 public:
  explicit Conversation(int fd) : fd_(fd) {}
  int Fd() const { return fd_; }

  bool Read(void* buf, size_t n) { return tolvane::ReceiveAll(fd_, buf, n); }
  bool ReadHeader(tolvane::_RUVO_COMMAND_DATA& h) { return Read(&h, sizeof(h)); }
  std::vector<uint8_t> ReadBytes(size_t n) {
    std::vector<uint8_t> b(n);
    if (!Read(b.data(), n)) b.clear();
    return b;
  }
  // A PIN transfer: header {status, n} and the n bytes. False when the module closed.
  bool ReadPinTransfer(tolvane::_STATUS_HEADER& h, std::string& pin) {
    if (!Read(&h, sizeof(h))) return false;
    pin.assign(h.length, '\0');
    return h.length == 0 || Read(pin.data(), h.length);
  }
  bool Word(uint32_t w) { return tolvane::SendOnce(fd_, &w, sizeof(w)); }
  bool Reply(uint32_t status, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> out(8);
    uint32_t length = uint32_t(body.size());
    std::memcpy(out.data(), &status, 4);
    std::memcpy(out.data() + 4, &length, 4);
    out.insert(out.end(), body.begin(), body.end());
    return tolvane::SendOnce(fd_, out.data(), out.size());
  }
  bool FailureReply(uint32_t status) {
    uint32_t out[2] = {status, tolvane::kErrorReplyLength};
    return tolvane::SendOnce(fd_, out, sizeof(out));
  }
  // Reads whatever the module still sends until it closes its end: true on that end (a reset
  // counts), false when the read times out first.
  bool ReadToEnd(std::vector<uint8_t>& rest) {
    rest.clear();
    for (;;) {
      uint8_t buf[256];
      ssize_t r = ::recv(fd_, buf, sizeof(buf), 0);
      if (r == 0 || (r < 0 && errno == ECONNRESET)) return true;
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return false;
      rest.insert(rest.end(), buf, buf + r);
    }
  }
  // True when the module has closed its end: end of stream before any byte, or a reset
  // when it left bytes unread.
  bool PeerClosed() {
    char c;
    ssize_t r = ::recv(fd_, &c, 1, 0);
    return r == 0 || (r < 0 && errno == ECONNRESET);
  }

 private:
  int fd_;
};

using Script = std::function<void(Conversation&)>;

// What one request looked like from the service's side.
struct Seen {
  std::string rendezvousBytes;  // the 26 bytes as sent
};

class ScriptedService {
 public:
  enum class Rendezvous {
    CloseWhenListening,  // the service closes the rendezvous connection once it listens
    CloseAtOnce,         // it closes it before binding
  };
  // In both modes the worker binds the client path bindDelayMs after reading it.

  explicit ScriptedService(Rendezvous mode = Rendezvous::CloseWhenListening, int bindDelayMs = 0)
      : mode_(mode), bindDelayMs_(bindDelayMs) {
    ::unlink(tolvane::kRendezvousSocketPath);
    listener_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a = Address(tolvane::kRendezvousSocketPath);
    ok_ = ::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
          ::listen(listener_.Get(), 5) == 0;
    if (ok_) thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedService() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::unlink(tolvane::kRendezvousSocketPath);
  }
  bool Ok() const { return ok_; }

  // Conversations are used in order, one per request; without one left the service just
  // reads the header and closes.
  void Then(Script s) {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_.push_back(std::move(s));
  }
  std::vector<Seen> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  size_t RequestCount() { return Requests().size(); }
  // Headers of the requests whose conversation was the default one.
  std::vector<tolvane::_RUVO_COMMAND_DATA> DefaultHeaders() {
    std::lock_guard<std::mutex> lock(mutex_);
    return defaultHeaders_;
  }

  // Waits (bounded) until n conversations have ended; true when they have.
  bool WaitCompleted(size_t n, int timeoutMs = 10000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return done_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return completed_ >= n; });
  }

  static sockaddr_un Address(const char* path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path, sizeof(a.sun_path) - 1);
    return a;
  }

 private:
  static bool WaitReadable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }

  void Serve() {
    while (!stop_) {
      if (!WaitReadable(listener_.Get(), 50)) continue;
      tolvane::UniqueFd rendezvous(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!rendezvous.Valid()) continue;
      timeval tv{5, 0};
      ::setsockopt(rendezvous.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      char path[tolvane::kClientPathSize] = {};
      if (!tolvane::ReceiveAll(rendezvous.Get(), path, sizeof(path))) continue;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back({std::string(path, sizeof(path))});
      }
      if (!tolvane::IsValidClientPath(path, sizeof(path))) continue;
      if (mode_ == Rendezvous::CloseAtOnce) rendezvous.Reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(bindDelayMs_));
      tolvane::UniqueFd worker(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un a = Address(path);
      ::unlink(path);
      if (::bind(worker.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) continue;
      ::listen(worker.Get(), 5);
      rendezvous.Reset();
      bool accepted = WaitReadable(worker.Get(), 10000);
      tolvane::UniqueFd connection(accepted ? ::accept(worker.Get(), nullptr, nullptr) : -1);
      ::unlink(path);
      if (!connection.Valid()) continue;
      ::setsockopt(connection.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      Script script = NextScript();
      Conversation c(connection.Get());
      if (script) {
        script(c);
      } else {
        tolvane::_RUVO_COMMAND_DATA h{};
        if (c.ReadHeader(h)) {
          std::lock_guard<std::mutex> lock(mutex_);
          defaultHeaders_.push_back(h);
        }
      }
      connection.Reset();
      std::lock_guard<std::mutex> lock(mutex_);
      ++completed_;
      done_.notify_all();
    }
  }

  Script NextScript() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (scripts_.empty()) return nullptr;
    Script s = std::move(scripts_.front());
    scripts_.pop_front();
    return s;
  }

  Rendezvous mode_;
  int bindDelayMs_;
  tolvane::UniqueFd listener_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::deque<Script> scripts_;
  std::vector<Seen> seen_;
  std::vector<tolvane::_RUVO_COMMAND_DATA> defaultHeaders_;
  size_t completed_ = 0;
  std::condition_variable done_;
};

}  // namespace pkcs11test
