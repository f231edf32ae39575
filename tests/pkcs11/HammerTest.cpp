// SPDX-License-Identifier: LGPL-2.1-or-later
// Many threads against the module, C_Finalize and C_Initialize in the mix, with a service
// in memory that behaves as the wizard's does where the races show: one card, taken by one
// request at a time; a login after a wrong PIN that holds the card while it waits for the
// next PIN; a certificate answer that carries the result of the last request. And the two
// threads of a wrong-PIN login and a login or signature that starts while it runs.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "InMemoryService.h"
#include "InProcessTransport.h"
#include "ModuleHammer.h"
#include "ResultCodes.h"
#include "ServiceScripts.h"

using namespace pkcs11test;

namespace {

constexpr int kPinWaitSeconds = 3;  // how long a worker waits for the next PIN, holding the card

// AddressSanitizer's runtime (GCC 12's) has no fork handler for its allocator: a child forked
// while another thread allocates can wait forever for that thread's lock, whatever the
// module does. The forked children are checked in the plain build and under
// ThreadSanitizer, whose runtime holds its allocator across a fork.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kForksAreSafe = false;
#else
constexpr bool kForksAreSafe = true;
#endif

// The service in memory: every connection is served on a thread of its own.
class CardService final : public InProcessTransport {
 public:
  CardService() : list_(TwoCertificateList()) { SetServiceTransport(this); }
  ~CardService() override {
    SetServiceTransport(nullptr);
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
  }

  // Requests that waited for the card longer than a worker waits for a PIN: they were held
  // by a login the module kept open although they had started.
  long Stalls() const { return stalls_.load(); }
  // Next-PIN waits that ran out.
  long PinWaitsRunOut() const { return pinWaitsRunOut_.load(); }

  // For the two-thread cases: the first login waits at `gate` before it takes the card, and
  // a wrong PIN is answered only once another request waits for the card (bounded).
  void HoldFirstLoginAt(Gate* gate) { firstLoginGate_ = gate; }
  void AnswerWrongPinOnceAnotherWaits() { wrongPinWaitsForAnother_ = true; }

  CK_RV Connect(int& connection) override {
    int service = -1;
    if (!OpenPair(connection, service, kPinWaitSeconds)) return CKR_FUNCTION_FAILED;
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.emplace_back([this, fd = service] {
      tolvane::UniqueFd owner(fd);
      Conversation c(fd);
      Serve(c);
    });
    return CKR_OK;
  }

 private:
  void SetResult(uint32_t r) {
    std::lock_guard<std::mutex> lock(mutex_);
    lastResult_ = r;
  }
  uint32_t Result() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastResult_;
  }

  // The PIN phase: 0xF3, then transfers until the right PIN, a give-up or the end.
  // True with the card's approval; the request's result is set on every other end.
  bool PinPhase(Conversation& c) {
    c.Word(tolvane::STATUS_PIN_REQUIRED);
    for (;;) {
      tolvane::_STATUS_HEADER t{};
      std::string pin;
      if (!c.ReadPinTransfer(t, pin)) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) ++pinWaitsRunOut_;
        SetResult(tolvane::RESULT_INVALID_DATA);
        return false;
      }
      if (t.status != 0) {
        SetResult(t.status);
        return false;
      }
      if (pin == "1234") return true;
      for (int i = 0; wrongPinWaitsForAnother_ && waitingForCard_.load() == 0 && i < 500; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      c.Word(tolvane::STATUS_WRONG_PIN);
      c.Word(2);
    }
  }

  std::vector<uint8_t> SignWithCard(const std::vector<uint8_t>& digestInfo) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(Certs().auth2048.key.get(), nullptr);
    std::vector<uint8_t> sig(256);
    size_t n = sig.size();
    if (!ctx || EVP_PKEY_sign_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_sign(ctx, sig.data(), &n, digestInfo.data(), digestInfo.size()) != 1) {
      n = 0;
    }
    EVP_PKEY_CTX_free(ctx);
    sig.resize(n);
    return sig;
  }

  void Serve(Conversation& c) {
    tolvane::_RUVO_COMMAND_DATA h{};
    if (!c.ReadHeader(h)) return;
    std::vector<uint8_t> payload = h.dataLength ? c.ReadBytes(h.labelLength + h.dataLength) : std::vector<uint8_t>();
    if (h.command == tolvane::CMD_LOGIN && firstLoginGate_ && !firstLoginHeld_.exchange(true)) {
      firstLoginGate_->Wait();
    }
    ++waitingForCard_;
    CardTaken card(*this);
    --waitingForCard_;
    if (!card.got) {
      ++stalls_;
      return;
    }
    switch (h.command) {
      case tolvane::CMD_GET_CERTIFICATES: {
        const uint32_t r = Result();
        if (r == 0) c.Reply(0, list_);
        else c.FailureReply(r);
        return;
      }
      case tolvane::CMD_LOGIN:
        if (!PinPhase(c)) return;
        c.Word(tolvane::STATUS_ACCEPTED);
        c.ReadBytes(8);
        SetResult(0);
        return;
      case tolvane::CMD_SIGN: {
        if (!PinPhase(c)) return;
        c.Word(tolvane::STATUS_CONFIRM_REQUIRED);
        std::vector<uint8_t> data(payload.begin() + h.labelLength, payload.end());
        std::vector<uint8_t> sig = SignWithCard(data);
        if (sig.empty()) {
          c.FailureReply(tolvane::RESULT_FAIL);
          SetResult(tolvane::RESULT_FAIL);
          return;
        }
        c.Reply(0, sig);
        SetResult(0);
        return;
      }
      default:
        SetResult(0);  // the probe
        return;
    }
  }

  // The card, taken by one request at a time (bounded wait).
  struct CardTaken {
    explicit CardTaken(CardService& s) : service(s) {
      std::unique_lock<std::mutex> lock(service.cardMutex_);
      got = service.cardFree_.wait_for(lock, std::chrono::seconds(kPinWaitSeconds + 2),
                                       [&] { return !service.cardTaken_; });
      if (got) service.cardTaken_ = true;
    }
    ~CardTaken() {
      if (!got) return;
      std::lock_guard<std::mutex> lock(service.cardMutex_);
      service.cardTaken_ = false;
      service.cardFree_.notify_one();
    }
    CardService& service;
    bool got = false;
  };

  const std::vector<uint8_t> list_;
  std::mutex cardMutex_;
  std::condition_variable cardFree_;
  bool cardTaken_ = false;
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  uint32_t lastResult_ = 0;
  std::atomic<long> stalls_{0};
  std::atomic<long> pinWaitsRunOut_{0};
  std::atomic<int> waitingForCard_{0};
  Gate* firstLoginGate_ = nullptr;
  std::atomic<bool> firstLoginHeld_{false};
  bool wrongPinWaitsForAnother_ = false;
};

CK_RV LoginWith(CK_SESSION_HANDLE h, const char* pin) {
  return C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)), std::strlen(pin));
}

CK_RV InitializeWithLocking() {
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  return C_Initialize(&args);
}

}  // namespace

TEST(Pkcs11Hammer, ThreadsWithFinalizeInTheMixAgainstTheServiceInMemory) {
  Watchdog watchdog("the hammer against the service in memory", 120);
  CardService service;
  ASSERT_EQ(InitializeWithLocking(), CKR_OK);
  HammerPlan plan;
  plan.forks = kForksAreSafe;
  plan.verifyKey = CertificateKey(Certs().auth2048.der);
  ModuleHammer hammer(plan);
  hammer.Run();
  C_Finalize(nullptr);
  HammerCounts& c = hammer.Counts();
  EXPECT_EQ(FaultList(c), "");
  EXPECT_GT(c.signatures.load(), 0) << "some signatures are made and verified";
  EXPECT_GT(c.finalizes.load(), 0);
  if (kForksAreSafe) {
    EXPECT_GT(c.forks.load(), 0);
  }
  EXPECT_EQ(service.Stalls(), 0) << "a request waited behind a login the module kept for another PIN";
  // A search fails only when a give-up of another thread lands between its probe and its
  // retry: rare, never the rule.
  EXPECT_LT(c.failedSearches.load() * 10, c.searches.load() + 10)
      << c.failedSearches.load() << " of " << c.searches.load() << " searches failed";
  std::fputs(CountsLine(c).c_str(), stdout);
}

// Thread 1 logs in with a wrong PIN; while its exchange runs, thread 2 starts a login with
// the right one, or a signature. The connection that thread 1 would keep for another PIN
// holds the card: it must be ended, not kept, so that thread 2's request gets the card
// at once instead of after the service's wait for a PIN.
TEST(Pkcs11Hammer, ExchangeStartedWhileAWrongPinLoginRunsIsNotHeldBehindIt) {
  enum class Second { Login, Signature };
  for (Second second : {Second::Login, Second::Signature}) {
    SCOPED_TRACE(second == Second::Login ? "login" : "signature");
    Watchdog watchdog("a request started while a wrong-PIN login ran", 60);
    CardService service;
    ASSERT_EQ(InitializeWithLocking(), CKR_OK);
    CK_SESSION_HANDLE s1 = 0, s2 = 0;
    ASSERT_EQ(C_OpenSession(kSlotId, CKF_SERIAL_SESSION, nullptr, nullptr, &s1), CKR_OK);
    ASSERT_EQ(C_OpenSession(kSlotId, CKF_SERIAL_SESSION, nullptr, nullptr, &s2), CKR_OK);
    service.AnswerWrongPinOnceAnotherWaits();
    Gate beforeCard;
    if (second == Second::Signature) service.HoldFirstLoginAt(&beforeCard);
    else beforeCard.Open();
    std::future<CK_RV> first = std::async(std::launch::async, [&] { return LoginWith(s1, "0000"); });
    if (second == Second::Signature) {
      // Another thread's login gets the card first and succeeds: a PIN to sign with while
      // thread 1's login is still under way.
      ASSERT_TRUE(beforeCard.Reached());
      ASSERT_EQ(LoginWith(s2, "1234"), CKR_OK);
      ASSERT_EQ(C_FindObjectsInit(s2, nullptr, 0), CKR_OK);
      ASSERT_EQ(C_FindObjectsFinal(s2), CKR_OK);
      CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
      ASSERT_EQ(C_SignInit(s2, &m, 2), CKR_OK);
      beforeCard.Open();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::future<CK_RV> later = std::async(std::launch::async, [&]() -> CK_RV {
      if (second == Second::Login) return LoginWith(s2, "1234");
      CK_BYTE data[] = "queued behind a login";
      std::vector<uint8_t> sig(256);
      CK_ULONG n = sig.size();
      return C_Sign(s2, data, sizeof(data), sig.data(), &n);
    });
    EXPECT_EQ(first.get(), CKR_PIN_INCORRECT);
    EXPECT_EQ(later.get(), CKR_OK);
    EXPECT_EQ(service.Stalls(), 0);
    EXPECT_EQ(service.PinWaitsRunOut(), 0) << "the wrong-PIN connection was left waiting for a PIN";
    EXPECT_FALSE(cryptokiMain.slot.sessions[0]->loginLink.Valid()) << "not kept: another request had started";
    C_Finalize(nullptr);
  }
}
