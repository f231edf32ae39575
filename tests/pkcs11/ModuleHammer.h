// SPDX-License-Identifier: LGPL-2.1-or-later
// Threads that call the module as a browser's threads do, C_Finalize and C_Initialize
// included: each opens sessions, logs in (now and then with a wrong PIN), searches, signs,
// logs out, closes and, now and then, finalises and initialises the module again, for a
// bounded time. Every answer must be one the call may give in such a race, and every
// signature handed out must verify with the key's certificate. Built to run under
// ThreadSanitizer as well.
#pragma once
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pk11_cryptoki.h"
#include "pk11_globaldata.h"

namespace pkcs11test {

// The public key of a DER certificate.
inline std::shared_ptr<EVP_PKEY> CertificateKey(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, long(der.size()));
  if (x == nullptr) return nullptr;
  EVP_PKEY* k = X509_get_pubkey(x);
  X509_free(x);
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

// True when `sig` is a SHA-256 RSA PKCS#1 v1.5 signature of `data` by `key`.
inline bool Verifies(EVP_PKEY* key, const std::vector<uint8_t>& data, const std::vector<uint8_t>& sig) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

struct HammerPlan {
  int threads = 4;
  std::chrono::milliseconds duration{4000};
  bool wrongPins = true;         // wrong PINs cost the card tries: off against a real card
  bool forks = false;            // one more thread forks now and then (see Fork)
  const char* rightPin = "1234";
  CK_OBJECT_HANDLE key = 2;      // the private key signed with
  std::shared_ptr<EVP_PKEY> verifyKey;  // its public key, from its certificate
};

struct HammerCounts {
  std::atomic<long> calls{0}, signatures{0}, searches{0}, failedSearches{0}, finalizes{0}, forks{0};
  // Signatures over another thread's data: see ModuleHammer::Sign.
  std::atomic<long> crossedSignatures{0};
  std::mutex mutex;
  std::vector<std::string> faults;  // unexpected answers and signatures that do not verify
  void Fault(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    if (faults.size() < 20) faults.push_back(what);
  }
};

class ModuleHammer {
 public:
  explicit ModuleHammer(const HammerPlan& plan) : plan_(plan) {}

  void Run() {
    const auto until = std::chrono::steady_clock::now() + plan_.duration;
    std::vector<std::thread> drivers;
    for (int i = 0; i < plan_.threads; ++i) {
      drivers.emplace_back([this, i, until] { Drive(unsigned(i) * 7919u + 1u, until); });
    }
    if (plan_.forks) {
      drivers.emplace_back([this, until] {
        while (Clock::now() < until) {
          Fork();
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      });
    }
    for (std::thread& t : drivers) t.join();
  }
  HammerCounts& Counts() { return counts_; }

 private:
  using Clock = std::chrono::steady_clock;

  static CK_RV Initialize() {
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    return C_Initialize(&args);
  }

  // Records an answer outside `allowed`.
  void Expect(const char* call, CK_RV rv, std::initializer_list<CK_RV> allowed) {
    ++counts_.calls;
    for (CK_RV ok : allowed) {
      if (rv == ok) return;
    }
    counts_.Fault(std::string(call) + " answered 0x" + Hex(rv));
  }

  static std::string Hex(CK_RV rv) {
    char b[32];
    std::snprintf(b, sizeof(b), "%lx", static_cast<unsigned long>(rv));
    return b;
  }

  void Search(CK_SESSION_HANDLE s) {
    ++counts_.searches;
    CK_RV rv = C_FindObjectsInit(s, nullptr, 0);
    if (rv == CKR_FUNCTION_FAILED) ++counts_.failedSearches;
    Expect("C_FindObjectsInit", rv,
           {CKR_OK, CKR_FUNCTION_FAILED, CKR_OPERATION_ACTIVE, CKR_CRYPTOKI_NOT_INITIALIZED,
            CKR_SESSION_HANDLE_INVALID, CKR_SESSION_CLOSED});
    if (rv != CKR_OK) return;
    CK_OBJECT_HANDLE found[20];
    CK_ULONG n = 0;
    Expect("C_FindObjects", C_FindObjects(s, found, 20, &n),
           {CKR_OK, CKR_OPERATION_NOT_INITIALIZED, CKR_CRYPTOKI_NOT_INITIALIZED, CKR_SESSION_HANDLE_INVALID,
            CKR_SESSION_CLOSED});
    Expect("C_FindObjectsFinal", C_FindObjectsFinal(s),
           {CKR_OK, CKR_OPERATION_NOT_INITIALIZED, CKR_CRYPTOKI_NOT_INITIALIZED, CKR_SESSION_HANDLE_INVALID,
            CKR_SESSION_CLOSED});
  }

  // Every thread signs texts of its own. A handle a thread kept from before another thread's
  // C_Finalize may name a third thread's new session, whose signature has started: the
  // first C_Sign on it gives the data, so the other thread may be handed a signature over
  // the first one's text. Such a signature is counted; one that verifies over no text any
  // thread gave is a fault.
  void Sign(CK_SESSION_HANDLE s, unsigned thread, unsigned round) {
    CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_RV rv = C_SignInit(s, &m, plan_.key);
    Expect("C_SignInit", rv,
           {CKR_OK, CKR_USER_NOT_LOGGED_IN, CKR_KEY_HANDLE_INVALID, CKR_OPERATION_ACTIVE,
            CKR_CRYPTOKI_NOT_INITIALIZED, CKR_SESSION_HANDLE_INVALID, CKR_SESSION_CLOSED});
    if (rv != CKR_OK) return;
    const std::string text = "hammered by " + std::to_string(thread) + " in round " + std::to_string(round);
    NoteSignedText(text);
    std::vector<uint8_t> data(text.begin(), text.end());
    CK_ULONG n = 0;
    rv = C_Sign(s, data.data(), data.size(), nullptr, &n);
    // A handle kept from before C_Finalize may name another thread's session now.
    Expect("C_Sign (length)", rv, {CKR_OK, CKR_CRYPTOKI_NOT_INITIALIZED, CKR_SESSION_HANDLE_INVALID,
                                   CKR_SESSION_CLOSED, CKR_OPERATION_NOT_INITIALIZED, CKR_OPERATION_ACTIVE});
    if (rv != CKR_OK) return;
    std::vector<uint8_t> sig(n);
    rv = C_Sign(s, data.data(), data.size(), sig.data(), &n);
    // A logout of another thread, a close or C_Finalize may come at any point.
    Expect("C_Sign", rv,
           {CKR_OK, CKR_USER_NOT_LOGGED_IN, CKR_FUNCTION_FAILED, CKR_CRYPTOKI_NOT_INITIALIZED,
            CKR_SESSION_HANDLE_INVALID, CKR_SESSION_CLOSED, CKR_OPERATION_NOT_INITIALIZED,
            CKR_OPERATION_ACTIVE});
    if (rv != CKR_OK) return;
    sig.resize(n);
    if (!Verifies(plan_.verifyKey.get(), data, sig)) {
      if (SignsAnotherText(sig, text)) ++counts_.crossedSignatures;
      else counts_.Fault("a signature that does not verify");
      return;
    }
    ++counts_.signatures;
  }

  void NoteSignedText(const std::string& text) {
    std::lock_guard<std::mutex> lock(textsMutex_);
    texts_.push_back(text);
  }

  bool SignsAnotherText(const std::vector<uint8_t>& sig, const std::string& own) {
    std::lock_guard<std::mutex> lock(textsMutex_);
    for (const std::string& t : texts_) {
      if (t != own && Verifies(plan_.verifyKey.get(), std::vector<uint8_t>(t.begin(), t.end()), sig)) return true;
    }
    return false;
  }

  // A child forked while the other threads call the module starts with a whole state of
  // its own (the session list it walks at the fork was not being changed) and a free lock:
  // uninitialised, then initialised afresh with no session of the parent's.
  void Fork() {
    const pid_t child = ::fork();
    if (child < 0) return;
    if (child == 0) {
      int failed = 0;
      CK_INFO info{};
      if (C_GetInfo(&info) != CKR_CRYPTOKI_NOT_INITIALIZED) failed |= 1;
      if (C_Initialize(nullptr) != CKR_OK) failed |= 2;
      CK_SESSION_HANDLE h = 0;
      if (C_OpenSession(kSlotId, CKF_SERIAL_SESSION, nullptr, nullptr, &h) != CKR_OK || h != 1) failed |= 4;
      if (C_Finalize(nullptr) != CKR_OK) failed |= 8;
      ::_exit(failed);
    }
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 1000 && done == 0; ++i) {  // 10 s
      done = ::waitpid(child, &status, WNOHANG);
      if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      counts_.Fault("a forked child hung in the module");
      return;
    }
    ++counts_.forks;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      counts_.Fault("a forked child's checks failed: " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
    }
  }

  void Drive(unsigned seed, Clock::time_point until) {
    std::mt19937 random(seed);
    CK_SESSION_HANDLE s = 0;
    unsigned round = 0;
    while (Clock::now() < until) {
      ++round;
      const unsigned pick = random() % 100;
      if (s == 0 || pick < 8) {
        CK_RV rv = C_OpenSession(kSlotId, CKF_SERIAL_SESSION, nullptr, nullptr, &s);
        Expect("C_OpenSession", rv, {CKR_OK, CKR_CRYPTOKI_NOT_INITIALIZED});
        if (rv != CKR_OK) {
          s = 0;
          Expect("C_Initialize", Initialize(), {CKR_OK, CKR_CRYPTOKI_ALREADY_INITIALIZED});
        }
        continue;
      }
      CK_RV rv = CKR_OK;
      if (pick < 25) {
        const bool wrong = plan_.wrongPins && random() % 4 == 0;
        std::string pin = wrong ? "0000" : plan_.rightPin;
        rv = C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size());
        Expect("C_Login", rv,
               {CKR_OK, CKR_USER_ALREADY_LOGGED_IN, CKR_PIN_INCORRECT, CKR_OPERATION_ACTIVE,
                CKR_FUNCTION_FAILED, CKR_CRYPTOKI_NOT_INITIALIZED, CKR_SESSION_HANDLE_INVALID,
                CKR_SESSION_CLOSED});
      } else if (pick < 45) {
        Search(s);
      } else if (pick < 75) {
        Sign(s, seed, round);
      } else if (pick < 83) {
        rv = C_Logout(s);
        Expect("C_Logout", rv, {CKR_OK, CKR_USER_NOT_LOGGED_IN, CKR_CRYPTOKI_NOT_INITIALIZED,
                                CKR_SESSION_HANDLE_INVALID, CKR_SESSION_CLOSED});
      } else if (pick < 92) {
        rv = C_CloseSession(s);
        Expect("C_CloseSession", rv, {CKR_OK, CKR_CRYPTOKI_NOT_INITIALIZED, CKR_SESSION_HANDLE_INVALID});
        s = 0;
        continue;
      } else if (pick < 96) {
        CK_SLOT_INFO info{};
        rv = C_GetSlotInfo(kSlotId, &info);
        Expect("C_GetSlotInfo", rv, {CKR_OK, CKR_CRYPTOKI_NOT_INITIALIZED});
      } else {
        ++counts_.finalizes;
        Expect("C_Finalize", C_Finalize(nullptr), {CKR_OK, CKR_CRYPTOKI_NOT_INITIALIZED});
        Expect("C_Initialize", Initialize(), {CKR_OK, CKR_CRYPTOKI_ALREADY_INITIALIZED});
        s = 0;
        continue;
      }
      if (rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED || rv == CKR_CRYPTOKI_NOT_INITIALIZED) s = 0;
    }
  }

  HammerPlan plan_;
  HammerCounts counts_;
  std::mutex textsMutex_;
  std::vector<std::string> texts_;  // every text any thread has asked to sign
};

// What the hammer did, for the test's output.
inline std::string CountsLine(const HammerCounts& c) {
  char b[256];
  std::snprintf(b, sizeof(b),
                "hammer: %ld calls, %ld verified signatures (%ld over another thread's text), %ld searches "
                "(%ld failed), %ld finalizes, %ld forks\n",
                c.calls.load(), c.signatures.load(), c.crossedSignatures.load(), c.searches.load(),
                c.failedSearches.load(), c.finalizes.load(), c.forks.load());
  return b;
}

// The faults the hammer found, one a line.
inline std::string FaultList(HammerCounts& c) {
  std::lock_guard<std::mutex> lock(c.mutex);
  std::string out;
  for (const std::string& f : c.faults) out += f + "\n";
  return out;
}

}  // namespace pkcs11test
