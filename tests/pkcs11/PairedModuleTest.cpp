// SPDX-License-Identifier: LGPL-2.1-or-later
// The module in this process against the real service paired with the simulated phone:
// every way in which the module itself ends an exchange leaves the next search whole; a
// login started while a wrong-PIN login runs is not held behind it; and the hammer of
// threads, C_Finalize included, with every signature verified.
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "InMemoryService.h"
#include "MessageCodes.h"
#include "ModuleHammer.h"
#include "PairedService.h"
#include "ResultCodes.h"
#include "RuvoPKCS11_UnixServiceTransport.h"

using namespace pkcs11test;
using namespace testsupport;

namespace {

constexpr CK_OBJECT_HANDLE kKey = 2;  // CertAutenticacion's private key


// The real transport with one hook: when armed, it runs once on the first word received
// that equals `word` (after it came), on a thread of its own, and is waited for; or it
// rewrites the next PIN transfer sent.
class HookedTransport final : public ServiceTransport {
 public:
  HookedTransport() { SetServiceTransport(this); }
  ~HookedTransport() override { SetServiceTransport(nullptr); }

  void OnWord(uint32_t word, std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    word_ = word;
    hook_ = std::move(hook);
  }
  // The next connect waits at `gate` first, on the connecting thread.
  void HoldNextConnectAt(Gate* gate) {
    std::lock_guard<std::mutex> lock(mutex_);
    connectGate_ = gate;
  }
  void ReplaceNextPin(std::string pin) {
    std::lock_guard<std::mutex> lock(mutex_);
    replacementPin_ = std::move(pin);
  }

  CK_RV Connect(int& connection) override {
    Gate* gate = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::swap(gate, connectGate_);
    }
    if (gate) gate->Wait();
    return real_.Connect(connection);
  }
  bool Send(int connection, const void* data, size_t n) override {
    std::string pin;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pin.swap(replacementPin_);
    }
    uint32_t header[2] = {};
    if (!pin.empty() && n > 8) std::memcpy(header, data, 8);
    if (!pin.empty() && header[0] == 0 && header[1] == pin.size() && n == 8 + pin.size()) {
      std::vector<uint8_t> changed(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + 8);
      changed.insert(changed.end(), pin.begin(), pin.end());
      return real_.Send(connection, changed.data(), changed.size());
    }
    if (!pin.empty()) ReplaceNextPin(pin);  // not a PIN transfer: kept for the next send
    return real_.Send(connection, data, n);
  }
  bool Receive(int connection, void* buffer, size_t n) override {
    const bool ok = real_.Receive(connection, buffer, n);
    std::function<void()> hook;
    if (ok && n == 4) {
      uint32_t got = 0;
      std::memcpy(&got, buffer, 4);
      std::lock_guard<std::mutex> lock(mutex_);
      if (hook_ && got == word_) hook.swap(hook_);
    }
    if (hook) std::thread(hook).join();
    return ok;
  }
  void Close(int connection) override { real_.Close(connection); }

 private:
  UnixServiceTransport real_;
  std::mutex mutex_;
  uint32_t word_ = 0;
  std::function<void()> hook_;
  std::string replacementPin_;
  Gate* connectGate_ = nullptr;
};

CK_RV InitializeWithLocking() {
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  return C_Initialize(&args);
}

CK_RV LoginWith(CK_SESSION_HANDLE h, const char* pin) {
  return C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)), std::strlen(pin));
}

class PairedModule : public PairedService {
 protected:
  void SetUp() override {
    PairedService::SetUp();
    if (HasFatalFailure()) return;
    StartService("ok", "card2.profile", PhoneOptions(), CardChanges());
    if (HasFatalFailure()) return;
    ASSERT_EQ(InitializeWithLocking(), CKR_OK);
    OpenTwo();
  }
  void TearDown() override {
    C_Finalize(nullptr);
    PairedService::TearDown();  // which shows the service's and the phone's logs after a failure
  }
  void OpenTwo() {
    ASSERT_EQ(C_OpenSession(kSlotId, CKF_SERIAL_SESSION, nullptr, nullptr, &s1), CKR_OK);
    ASSERT_EQ(C_OpenSession(kSlotId, CKF_SERIAL_SESSION, nullptr, nullptr, &s2), CKR_OK);
  }
  CK_RV Search(CK_SESSION_HANDLE s) {
    CK_RV rv = C_FindObjectsInit(s, nullptr, 0);
    if (rv != CKR_OK) return rv;
    CK_OBJECT_HANDLE found[20];
    CK_ULONG n = 0;
    C_FindObjects(s, found, 20, &n);
    C_FindObjectsFinal(s);
    return n >= 3 ? CKR_OK : CKR_GENERAL_ERROR;
  }
  std::string KeyLabel(CK_SESSION_HANDLE s) {
    char label[64] = {};
    CK_ATTRIBUTE a{CKA_LABEL, label, sizeof(label)};
    return C_GetAttributeValue(s, kKey, &a, 1) == CKR_OK ? std::string(label, a.ulValueLen) : "";
  }

  // The public key of the signing key's certificate, as the module gives it.
  std::shared_ptr<EVP_PKEY> KeyOfCertificate(CK_SESSION_HANDLE s) {
    if (Search(s) != CKR_OK) return nullptr;
    std::vector<uint8_t> der(4096);
    CK_ATTRIBUTE value{CKA_VALUE, der.data(), der.size()};
    if (C_GetAttributeValue(s, kKey + 1, &value, 1) != CKR_OK) return nullptr;
    der.resize(value.ulValueLen);
    return CertificateKey(der);
  }
  virtual std::vector<std::string> PhoneOptions() const { return {}; }
  virtual std::vector<std::string> CardChanges() const { return {}; }

  CK_SESSION_HANDLE s1 = 0, s2 = 0;
};

// A phone that takes its time with every reply, as a real one does (a wrong PIN comes back
// after about half a second): the exchanges of two threads then really overlap.
class SlowPhonePairedModule : public PairedModule {
 protected:
  std::vector<std::string> PhoneOptions() const override { return {"--delay-ms", "300"}; }
};

// The hammer's service: the card asks for the user's confirmation, as a real one does.
class HammerPairedModule : public PairedModule {};

}  // namespace

// After each way in which the module ends an exchange itself, the service's last result is
// the module's give-up (or a broken connection): the next search still gets the list, the
// key handle from before still names the key, and a new process and a module initialised
// afresh whose first exchange is a search get it too.
TEST_F(PairedModule, EveryExchangeTheModuleEndsLeavesTheNextSearchWhole) {
  if (HasFatalFailure()) return;
  HookedTransport transport;
  struct Case {
    const char* what;
    std::function<void()> path;
  };
  const Case cases[] = {
      {"a signature given up: another thread logged out while the card asked for the PIN",
       [&] {
         ASSERT_EQ(LoginWith(s1, "1234"), CKR_OK);
         CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
         ASSERT_EQ(C_SignInit(s1, &m, kKey), CKR_OK);
         transport.OnWord(tolvane::STATUS_PIN_REQUIRED, [&] { EXPECT_EQ(C_Logout(s2), CKR_OK); });
         CK_BYTE data[] = "given up";
         std::vector<uint8_t> sig(256);
         CK_ULONG n = sig.size();
         EXPECT_EQ(C_Sign(s1, data, sizeof(data), sig.data(), &n), CKR_USER_NOT_LOGGED_IN);
       }},
      {"a signature given up: the card refused the PIN it was sent",
       [&] {
         ASSERT_EQ(LoginWith(s1, "1234"), CKR_OK);
         CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
         ASSERT_EQ(C_SignInit(s1, &m, kKey), CKR_OK);
         transport.ReplaceNextPin("9999");
         CK_BYTE data[] = "refused PIN";
         std::vector<uint8_t> sig(256);
         CK_ULONG n = sig.size();
         EXPECT_EQ(C_Sign(s1, data, sizeof(data), sig.data(), &n), CKR_FUNCTION_FAILED);
       }},
      {"a kept wrong-PIN login ended by closing its session",
       [&] {
         ASSERT_EQ(LoginWith(s2, "9999"), CKR_PIN_INCORRECT);
         EXPECT_EQ(C_CloseSession(s2), CKR_OK);
         EXPECT_EQ(C_OpenSession(kSlotId, CKF_SERIAL_SESSION, nullptr, nullptr, &s2), CKR_OK);
       }},
      {"a kept wrong-PIN login ended by a logout",
       [&] {
         ASSERT_EQ(LoginWith(s2, "9999"), CKR_PIN_INCORRECT);
         EXPECT_EQ(C_Logout(s1), CKR_USER_NOT_LOGGED_IN);
       }},
      {"a kept wrong-PIN login ended by closing all sessions",
       [&] {
         ASSERT_EQ(LoginWith(s2, "9999"), CKR_PIN_INCORRECT);
         EXPECT_EQ(C_CloseAllSessions(kSlotId), CKR_OK);
         OpenTwo();
       }},
      {"a kept wrong-PIN login closed by C_Finalize",
       [&] {
         ASSERT_EQ(LoginWith(s2, "9999"), CKR_PIN_INCORRECT);
         EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
         ASSERT_EQ(InitializeWithLocking(), CKR_OK);
         OpenTwo();
       }},
      {"a signature given up: C_Finalize and C_Initialize while the card asked for the PIN",
       [&] {
         ASSERT_EQ(LoginWith(s1, "1234"), CKR_OK);
         CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
         ASSERT_EQ(C_SignInit(s1, &m, kKey), CKR_OK);
         transport.OnWord(tolvane::STATUS_PIN_REQUIRED, [&] {
           EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
           EXPECT_EQ(InitializeWithLocking(), CKR_OK);
         });
         CK_BYTE data[] = "finalised meanwhile";
         std::vector<uint8_t> sig(256);
         CK_ULONG n = sig.size();
         EXPECT_EQ(C_Sign(s1, data, sizeof(data), sig.data(), &n), CKR_CRYPTOKI_NOT_INITIALIZED);
         OpenTwo();
       }},
      {"a kept wrong-PIN login ended by the search itself",
       [&] { ASSERT_EQ(LoginWith(s2, "9999"), CKR_PIN_INCORRECT); }},
      {"a wrong-PIN login given up: C_Finalize and C_Initialize while the card answered",
       [&] {
         transport.OnWord(tolvane::STATUS_WRONG_PIN, [&] {
           EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
           EXPECT_EQ(InitializeWithLocking(), CKR_OK);
         });
         EXPECT_EQ(LoginWith(s2, "9999"), CKR_CRYPTOKI_NOT_INITIALIZED);
         OpenTwo();
       }},
      {"a wrong-PIN login given up: its session closed while the card answered",
       [&] {
         transport.OnWord(tolvane::STATUS_WRONG_PIN, [&] { EXPECT_EQ(C_CloseSession(s2), CKR_OK); });
         EXPECT_EQ(LoginWith(s2, "9999"), CKR_PIN_INCORRECT);
         EXPECT_EQ(C_OpenSession(kSlotId, CKF_SERIAL_SESSION, nullptr, nullptr, &s2), CKR_OK);
       }},
  };
  ASSERT_EQ(Search(s1), CKR_OK);
  ASSERT_EQ(KeyLabel(s1), "CertAutenticacion");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Watchdog watchdog(c.what, 60);
    c.path();
    EXPECT_EQ(Search(s1), CKR_OK);
    EXPECT_EQ(KeyLabel(s1), "CertAutenticacion") << "the key handle from before";
    // Ended the same way once more, then a module as a new process has it: a search first.
    c.path();
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
    // A process whose first exchange is a search (the client of the reliability tests; a
    // pkcs11-tool probes the token first, which resets the result).
    const CommandResult listed = Run(build + "/tests/system/reliability/reliability_client " + module + " steps find");
    EXPECT_NE(listed.output.find("find rv=0x0 certificates=2"), std::string::npos)
        << "a new process's first search: " << listed.output;
    ASSERT_EQ(InitializeWithLocking(), CKR_OK);
    OpenTwo();
    EXPECT_EQ(Search(s1), CKR_OK) << "the first call of a fresh module";
    // The card's tries are whole again for the next case.
    EXPECT_EQ(LoginWith(s1, "1234"), CKR_OK);
    EXPECT_EQ(C_Logout(s1), CKR_OK);
  }
}

// The two threads as an application runs them: a wrong PIN, and 100 ms later, while its
// exchange still runs, a search, the right PIN on another session, or a signature on a
// session that another login made ready while the wrong PIN's login was on its way. The
// connection that the wrong PIN's login would keep for another PIN holds the card at the
// service: it is ended, so that a login or a signature gets the card at once, not after the
// service's wait for a PIN (60 s; the watchdog is well below it); no request fails on that
// give-up. The time the second took is printed.
TEST_F(SlowPhonePairedModule, RequestStartedWhileAWrongPinLoginRunsIsNotHeldBehindIt) {
  if (HasFatalFailure()) return;
  HookedTransport transport;
  const std::shared_ptr<EVP_PKEY> key = KeyOfCertificate(s2);
  ASSERT_TRUE(key);
  enum class Second { Search, Login, Signature };
  const char* const names[] = {"search", "right-PIN login", "signature"};
  for (Second second : {Second::Search, Second::Login, Second::Signature}) {
    const char* name = names[int(second)];
    SCOPED_TRACE(name);
    Watchdog watchdog("a request started while a wrong-PIN login ran", 40);
    Gate connect;
    if (second == Second::Signature) transport.HoldNextConnectAt(&connect);
    else connect.Open();
    auto start = std::chrono::steady_clock::now();
    auto first = std::async(std::launch::async, [&] { return LoginWith(s1, "9999"); });
    CK_BYTE data[] = "queued behind a login";
    std::vector<uint8_t> sig(256);
    CK_ULONG sigLength = sig.size();
    if (second == Second::Signature) {
      // The wrong PIN's login is past its checks and about to connect; another thread logs
      // in and starts a signature meanwhile.
      ASSERT_TRUE(connect.Reached());
      ASSERT_EQ(LoginWith(s2, "1234"), CKR_OK);
      CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
      ASSERT_EQ(C_SignInit(s2, &m, kKey), CKR_OK);
      start = std::chrono::steady_clock::now();
      connect.Open();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto later = std::async(std::launch::async, [&] {
      CK_RV rv = CKR_OK;
      if (second == Second::Search) rv = Search(s2);
      if (second == Second::Login) rv = LoginWith(s2, "1234");
      if (second == Second::Signature) rv = C_Sign(s2, data, sizeof(data), sig.data(), &sigLength);
      std::printf("%s after %.2f s\n", name,
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      return rv;
    });
    EXPECT_EQ(first.get(), CKR_PIN_INCORRECT) << "the wrong PIN came to the card first";
    EXPECT_EQ(later.get(), CKR_OK);
    // The service answers a search from what it knows while the card is busy: only a login
    // or a signature waits for the card, and only then may the wrong PIN's connection not be
    // kept.
    if (second != Second::Search) {
      EXPECT_FALSE(cryptokiMain.slot.sessions[s1 - 1]->loginLink.Valid())
          << "kept for another PIN although another request had started";
      CK_SESSION_INFO info{};
      ASSERT_EQ(C_GetSessionInfo(s1, &info), CKR_OK);
      EXPECT_EQ(info.state, CKS_RO_USER_FUNCTIONS);
    }
    if (second == Second::Signature) {
      sig.resize(sigLength);
      EXPECT_TRUE(Verifies(key.get(), std::vector<uint8_t>(data, data + sizeof(data)), sig));
    }
    C_Logout(s1);
  }
}

TEST_F(HammerPairedModule, HammerOfThreadsWithFinalizeInTheMix) {
  if (HasFatalFailure()) return;
  Watchdog watchdog("the hammer against the real service", 150);
  HammerPlan plan;
  plan.threads = 3;
  plan.duration = std::chrono::milliseconds(8000);
  plan.wrongPins = false;  // three would block the card
  plan.key = kKey;
  plan.verifyKey = KeyOfCertificate(s1);
  ASSERT_TRUE(plan.verifyKey);
  ModuleHammer hammer(plan);
  hammer.Run();
  HammerCounts& c = hammer.Counts();
  EXPECT_EQ(FaultList(c), "");
  EXPECT_GT(c.signatures.load(), 0) << "some signatures are made and verified";
  EXPECT_LT(c.failedSearches.load() * 10, c.searches.load() + 10)
      << c.failedSearches.load() << " of " << c.searches.load() << " searches failed";
  std::fputs(CountsLine(c).c_str(), stdout);
}
