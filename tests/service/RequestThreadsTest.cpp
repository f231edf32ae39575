// SPDX-License-Identifier: LGPL-2.1-or-later
// Which threads carry requests out: certificate requests and probes are answered by the
// listener's event loops, never on a thread of their own; signatures, which wait for the
// phone, run on request threads that are reused from one request to the next.
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include "ServiceFixture.h"
#include "ThreadPKCS11client.h"

namespace {

// Kernel thread ids: a thread that ended and a new one never share one (unlike pthread_t).
std::mutex seenMutex;
std::set<long> seenThreads;

void RecordThread(uint32_t) {
  std::lock_guard<std::mutex> lock(seenMutex);
  seenThreads.insert(::syscall(SYS_gettid));
}

size_t ThreadsSeen() {
  std::lock_guard<std::mutex> lock(seenMutex);
  return seenThreads.size();
}

void ForgetThreads() {
  std::lock_guard<std::mutex> lock(seenMutex);
  seenThreads.clear();
}

const std::vector<uint8_t> kData = {0x30, 0x31, 0x30};
const std::vector<uint8_t> kSignature(256, 0x5A);

bool SignOnce() {
  LocalLinkClient client;
  uint32_t word = 0, status = 1;
  std::vector<uint8_t> body;
  return client.Open() &&
         client.SendRequest(CMD_SIGN, PIN_FROM_CLIENT, Utf16("CertFirmaDigital"), kData) &&
         client.ReadWord(word) && word == STATUS_PIN_REQUIRED && client.SendPin("1234") &&
         client.ReadWord(word) && word == STATUS_ACCEPTED && client.ReadFinalReply(status, body) &&
         status == RESULT_OK && body == kSignature;
}

}  // namespace

TEST_F(ServiceTest, RequestsDoNotStartAThreadEach) {
  PairWithCertificates(RESULT_OK);
  app.StopThread();  // the service starts after pairing, as in the wizard
  ASSERT_EQ(app.StartThread(), RESULT_OK);
  ForgetThreads();
  service::SetAfterFinalReplyForTests(RecordThread);
  constexpr int kCertificateRequests = 40;
  for (int i = 0; i < kCertificateRequests; ++i) {
    const CertReply reply = RequestCertificates();
    ASSERT_TRUE(reply.ok) << "request " << i;
    ASSERT_EQ(reply.status, RESULT_OK);
    ASSERT_TRUE(Probe()) << "probe " << i;
  }
  EXPECT_EQ(LastResult(), RESULT_OK);
  EXPECT_LE(ThreadsSeen(), 4u) << "answered by the event loops, one thread per loop";

  ForgetThreads();
  constexpr int kSignatures = 6;
  phone->Run([](FakePhone& p) {
    std::vector<uint8_t> m;
    for (int i = 0; i < kSignatures; ++i) {
      if (!p.Receive(m)) return;  // the signature command
      p.Send({STATUS_READY, STATUS_PIN_REQUIRED});
      if (!p.Receive(m)) return;  // the PIN
      p.Send({STATUS_ACCEPTED}, kSignature);
    }
  });
  int signed_ = 0;
  ASSERT_TRUE(RunClient([&] {
    for (int i = 0; i < kSignatures; ++i) signed_ += SignOnce();
  }, 60000));
  phone->Join();
  service::SetAfterFinalReplyForTests(nullptr);
  EXPECT_EQ(signed_, kSignatures);
  EXPECT_LT(ThreadsSeen(), size_t(kSignatures)) << "the signatures' threads are reused";
  EXPECT_GE(ThreadsSeen(), 1u);
}
