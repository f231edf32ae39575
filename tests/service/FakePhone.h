// SPDX-License-Identifier: LGPL-2.1-or-later
// The phone's end of a socketpair transport, for service tests: a test script plays the
// phone with a CApp of its own that holds the same key, so that it speaks the same
// encrypted frames. Every receive is bounded.
#pragma once
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <vector>

#include "ByteWriter.h"
#include "CApp.h"
#include "CInterface.h"
#include "SocketPairTransport.h"

// A transport over a descriptor the test already holds.
class FdTransport final : public CInterface {
 public:
  explicit FdTransport(int fd) : CInterface(242, 0) { connSocket = fd; }
  uint32_t Init() override { return 0; }
  void Destroy() override {
    Close();
    delete this;
  }
  uint32_t Connect(char*) override { return 0; }
  void Cancel() override {}
  void Close() override { CloseSocketField(connSocket); }

 private:
  ~FdTransport() = default;
};

class FakePhone {
 public:
  // Gives `service` a transport whose other end this phone holds, both keyed alike.
  explicit FakePhone(CApp& service) {
    uint8_t key[32];
    for (int i = 0; i < 32; ++i) key[i] = uint8_t(0x21 + 3 * i);
    int phoneEnd = -1;
    service.pInterface = SocketPairTransport::Create(phoneEnd);
    service.SetSharedKey(key, 32);
    phone_.SetSharedKey(key, 32);
    phone_.pInterface = new FdTransport(phoneEnd);
    timeval tv{10, 0};  // no script waits for ever
    ::setsockopt(phoneEnd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~FakePhone() { Join(); }

  // Runs the phone's part on a thread of its own.
  void Run(std::function<void(FakePhone&)> script) {
    thread_ = std::thread([this, script = std::move(script)] { script(*this); });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  // One message from the PC, decrypted; false on a timeout or the end of the link.
  bool Receive(std::vector<uint8_t>& plain) {
    if (phone_.ReceiveMessage(CApp::FrameRule::AsItComes, plain) != 0) return false;
    std::lock_guard<std::mutex> lock(m_);
    received_.push_back(plain);
    return true;
  }
  // Receives one message and tells whether it is exactly the given words.
  bool Expect(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> plain;
    return Receive(plain) && plain == Words(words);
  }
  // Sends one encrypted message: the words, then `tail`.
  void Send(std::initializer_list<uint32_t> words, const std::vector<uint8_t>& tail = {}) {
    std::vector<uint8_t> plain = Words(words);
    plain.insert(plain.end(), tail.begin(), tail.end());
    phone_.SendMessage(plain.data(), uint32_t(plain.size()));
  }
  // Sends raw bytes on the link (bad frames).
  void SendRaw(const std::vector<uint8_t>& bytes) {
    phone_.SendData(bytes.data(), uint32_t(bytes.size()));
  }

  // The phone ends the link (its app killed, or given up waiting).
  void CloseLink() { phone_.pInterface->Close(); }

  // Everything the phone has received so far.
  std::vector<std::vector<uint8_t>> Received() {
    std::lock_guard<std::mutex> lock(m_);
    return received_;
  }

  static std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
    tolvane::ByteWriter w;
    for (uint32_t v : words) w.U32LE(v);
    return w.Take();
  }
  // The PIN message {u32 0, PIN bytes}.
  static std::vector<uint8_t> PinMessage(const std::string& pin) {
    std::vector<uint8_t> m = Words({0});
    m.insert(m.end(), pin.begin(), pin.end());
    return m;
  }

 private:
  CApp phone_;
  std::thread thread_;
  std::mutex m_;
  std::vector<std::vector<uint8_t>> received_;
};
