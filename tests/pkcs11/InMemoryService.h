// SPDX-License-Identifier: LGPL-2.1-or-later
// A stand-in for the wizard's service behind the module's transport interface: every
// connection the module opens is one end of a socket pair, and the next scripted
// conversation runs on the other end on a thread of its own, so that conversations can
// overlap (a login waiting on a person while a search goes on). No fixed socket, no lock
// file, no root. Installed for its lifetime; every read of a conversation has a time limit.
#pragma once
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "InProcessTransport.h"
#include "LocalLink.h"
#include "ScriptedService.h"

namespace pkcs11test {

class InMemoryService final : public InProcessTransport {
 public:
  InMemoryService() { SetServiceTransport(this); }
  ~InMemoryService() override {
    SetServiceTransport(nullptr);
    for (std::thread& t : threads_) t.join();
  }

  // Conversations are used in order, one per connection; without one left the service
  // reads the header, notes it and closes.
  void Then(Script s) {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_.push_back(std::move(s));
  }
  // While down, Connect fails as with no service running.
  void SetDown(bool down) {
    std::lock_guard<std::mutex> lock(mutex_);
    down_ = down;
  }
  size_t Connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
  }
  // Commands of the connections that ran the default conversation, in order.
  std::vector<uint32_t> DefaultCommands() {
    std::lock_guard<std::mutex> lock(mutex_);
    return defaultCommands_;
  }
  // Waits (bounded) until n conversations have ended.
  bool WaitCompleted(size_t n, int timeoutMs = 10000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return done_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return completed_ >= n; });
  }

  CK_RV Connect(int& connection) override {
    Script script;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (down_) return CKR_FUNCTION_FAILED;
      ++connections_;
      if (!scripts_.empty()) {
        script = std::move(scripts_.front());
        scripts_.pop_front();
      }
    }
    int service = -1;
    if (!OpenPair(connection, service, kReadTimeoutSeconds)) return CKR_FUNCTION_FAILED;
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.emplace_back([this, fd = service, script = std::move(script)] { Serve(fd, script); });
    return CKR_OK;
  }

 private:
  static constexpr long kReadTimeoutSeconds = 5;  // a conversation's every read

  void Serve(int fd, const Script& script) {
    tolvane::UniqueFd owner(fd);
    Conversation c(fd);
    if (script) {
      script(c);
    } else {
      tolvane::_RUVO_COMMAND_DATA h{};
      if (c.ReadHeader(h)) {
        std::lock_guard<std::mutex> lock(mutex_);
        defaultCommands_.push_back(h.command);
      }
    }
    owner.Reset();
    std::lock_guard<std::mutex> lock(mutex_);
    ++completed_;
    done_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable done_;
  std::deque<Script> scripts_;
  std::vector<std::thread> threads_;
  std::vector<uint32_t> defaultCommands_;
  size_t connections_ = 0;
  size_t completed_ = 0;
  bool down_ = false;
};

// Holds a conversation where a person would be deciding (a PIN dialog, a confirmation)
// until the test opens it; bounded, so that a faulty module never hangs the test.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Called by the conversation: notes that it is waiting, then waits (at most 20 s).
  bool Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    waiting_ = true;
    changed_.notify_all();
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return open_; });
  }
  // Called by the test: waits (bounded) until the conversation has reached the gate.
  bool Reached(int timeoutMs = 10000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return waiting_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  bool waiting_ = false;
};

// Fails a case that hangs instead of waiting for it: past its limit the whole test program
// ends with a message naming the case (a thread blocked in the module cannot be freed).
class Watchdog {
 public:
  Watchdog(std::string what, int seconds) : what_(std::move(what)) {
    thread_ = std::thread([this, seconds] {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!done_.wait_for(lock, std::chrono::seconds(seconds), [&] { return finished_; })) {
        std::fprintf(stderr, "watchdog: \"%s\" still running after %d s\n", what_.c_str(), seconds);
        std::fflush(stderr);
        std::_Exit(3);
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finished_ = true;
    }
    done_.notify_all();
    thread_.join();
  }

 private:
  std::string what_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace pkcs11test
