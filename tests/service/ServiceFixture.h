// SPDX-License-Identifier: LGPL-2.1-or-later
// A running service with a scripted phone behind it and the GUI thread answering dialogs:
// the state right after a successful pairing.
#pragma once
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "CApp.h"
#include "CardLock.h"
#include "DialogDriver.h"
#include "FakePhone.h"
#include "LocalLinkClient.h"
#include "MessageCodes.h"
#include "ResultCodes.h"
#include "ServiceSnapshot.h"

using namespace tolvane;

// The entries of a folder (not . and ..); the threads and descriptors of this process.
inline size_t EntriesOf(const char* dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}
inline size_t ThreadCount() { return EntriesOf("/proc/self/task"); }
inline size_t DescriptorCount() { return EntriesOf("/proc/self/fd"); }

inline bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The phone's side of a signature whose confirmation the user refuses.
inline void RefusedSignature(FakePhone& p) {
  std::vector<uint8_t> m;
  if (!p.Receive(m)) return;  // the signature command
  p.Send({STATUS_READY, STATUS_PIN_REQUIRED});
  if (!p.Receive(m)) return;  // the PIN
  p.Send({STATUS_CONFIRM_REQUIRED});
  p.Receive(m);  // the refusal
}

inline bool KeyPinIsZero() {
  for (uint8_t b : keyPin)
    if (b) return false;
  return true;
}

// UTF-16LE of an ASCII text, as labels travel to the phone.
inline std::vector<uint8_t> Utf16(const std::string& text) {
  std::vector<uint8_t> out;
  for (char c : text) {
    out.push_back(uint8_t(c));
    out.push_back(0);
  }
  return out;
}

struct CertReply {
  bool ok = false;
  uint32_t status = 0;
  std::vector<uint8_t> body;
};

inline CertReply RequestCertificates(int ms = 10000) {
  CertReply r;
  LocalLinkClient client;
  if (!client.Open() || !client.SendRequest(CMD_GET_CERTIFICATES)) return r;
  r.ok = client.ReadFinalReply(r.status, r.body, ms) && client.WaitClosed(ms);
  return r;
}

// The probe gets no reply: the service just closes the connection (within `ms`).
inline bool Probe(int ms = 10000) {
  LocalLinkClient client;
  std::vector<uint8_t> extra;
  return client.Open() && client.SendRequest(CMD_PROBE) && client.WaitClosed(ms, &extra) &&
         extra.empty();
}

// The module's list after PairWithCertificates: count, then {label length, label,
// certificate length, certificate}.
inline std::vector<uint8_t> ExpectedList() {
  ByteWriter list;
  list.U32Host(2);
  for (std::string name : {"CertAutenticacion", "CertFirmaDigital"}) {
    list.U32Host(uint32_t(name.size())).Bytes(name.data(), name.size());
    list.U32Host(40).Bytes(std::vector<uint8_t>(40, uint8_t(name[4])).data(), 40);
  }
  return list.Take();
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app.resetPauseMs = 0;
    app.Initialize();
    phone = std::make_unique<FakePhone>(app);
    ASSERT_EQ(app.StartThread(), RESULT_OK);
  }
  void TearDown() override {
    app.StopThread();
    gui.Pump(100);
    phone->Join();
  }

  // The service's last result, read and written under the card lock as the workers do
  // (which also waits for a request in progress to store its own, and takes over a result
  // that a request answered without the card left meanwhile).
  uint32_t LastResult() {
    if (!TakeCardLockWithin(std::chrono::seconds(10))) return 0xDEADBEEF;
    service::ServiceSnapshot::TakeOver(app);
    const uint32_t result = app.lastError;
    hMutex.unlock();
    return result;
  }
  void SetLastResult(uint32_t result) {
    if (!TakeCardLockWithin(std::chrono::seconds(10))) return;
    service::ServiceSnapshot::StoreResult(app, result);
    hMutex.unlock();
  }

  // Runs `client` on a thread of its own while this thread answers dialogs; true when it
  // finished in time.
  bool RunClient(std::function<void()> client, int ms = 20000) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      client();
      done = true;
    });
    const bool finished = gui.RunUntil([&] { return done.load(); }, ms);
    if (!finished) app.StopThread();  // unblocks the client's service side
    t.join();
    return finished;
  }

  // The phone serves one certificate request, as during pairing, with this answer.
  void PairWithCertificates(uint32_t status) {
    phone->Run([status](FakePhone& p) {
      if (!p.Expect({CMD_GET_CERTIFICATES})) return;
      ByteWriter answer;
      answer.U32LE(status).U32LE(2);
      for (const char* name : {"CertAutenticacion", "CertFirmaDigital"}) {
        const auto label = Utf16(name);
        const std::vector<uint8_t> der(40, uint8_t(name[4]));
        answer.U8(0x01).U32LE(uint32_t(label.size())).Bytes(label.data(), label.size());
        answer.U32LE(uint32_t(der.size())).Bytes(der.data(), der.size());
      }
      p.Send({}, answer.Data());
    });
    app.GetCertificate();
    phone->Join();
  }

  CApp app;
  std::unique_ptr<FakePhone> phone;
  DialogDriver gui;
};
