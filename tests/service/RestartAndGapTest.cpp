// SPDX-License-Identifier: LGPL-2.1-or-later
// The service's result across the moment a signature's final reply goes out, and the service
// stopped and started again within one run of the wizard (as after the phone link was lost
// and paired again, or after its listener had to stop by itself).
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>

#include "ListenerStatus.h"
#include "ServiceFixture.h"
#include "ThreadPKCS11client.h"

namespace {

// What a certificate request got while a refused signature's request still held the card
// lock, right after its final reply.
std::atomic<bool> gapAsked{false};
std::atomic<bool> gapAnswered{false};  // gapReply is complete
CertReply gapReply;

void AskForCertificatesInTheGap(uint32_t status) {
  if (status != RESULT_CANCELLED || gapAsked.exchange(true)) return;
  gapReply = RequestCertificates(5000);
  gapAnswered = true;
}

}  // namespace

TEST_F(ServiceTest, ACertificateRequestRightAfterARefusalsReplyGetsTheRefusal) {
  PairWithCertificates(RESULT_OK);
  app.StopThread();  // the service starts after pairing, as in the wizard
  ASSERT_EQ(app.StartThread(), RESULT_OK);
  phone->Run(RefusedSignature);
  gui.Answer({{DialogAnswer::Cancel}});
  gapAsked = false;
  gapAnswered = false;
  service::SetAfterFinalReplyForTests(AskForCertificatesInTheGap);
  uint32_t signStatus = 0;
  ASSERT_TRUE(RunClient([&] {
    LocalLinkClient client;
    uint32_t word = 0;
    std::vector<uint8_t> body;
    if (client.Open() &&
        client.SendRequest(CMD_SIGN, PIN_FROM_CLIENT, Utf16("CertFirmaDigital"), {1, 2, 3}) &&
        client.ReadWord(word) && client.SendPin("1234") && client.ReadWord(word)) {
      client.ReadFinalReply(signStatus, body);
    }
  }));
  // The client has its reply while the request may still be in the gap.
  for (int i = 0; i < 1000 && gapAsked && !gapAnswered; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  service::SetAfterFinalReplyForTests(nullptr);
  phone->Join();
  EXPECT_EQ(signStatus, RESULT_CANCELLED);
  ASSERT_TRUE(gapAsked) << "the request was asked in the gap";
  ASSERT_TRUE(gapAnswered);
  ASSERT_TRUE(gapReply.ok);
  EXPECT_EQ(gapReply.status, RESULT_CANCELLED) << "not the result before the signature";
  EXPECT_TRUE(gapReply.body.empty());
}

TEST_F(ServiceTest, StopAndStartAgainManyTimesInOneRun) {
  PairWithCertificates(RESULT_OK);
  size_t threadsAfterFirst = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A module that vanished between its connects, still waited for when the service stops.
    LocalLinkClient vanished;
    ASSERT_TRUE(vanished.SendRendezvous());
    ASSERT_TRUE(vanished.WaitRendezvousClosed());
    vanished.CloseRendezvous();
    ASSERT_TRUE(Exists(vanished.Path()));
    app.StopThread();
    EXPECT_FALSE(app.hThread.joinable());
    EXPECT_FALSE(Exists(kRendezvousSocketPath));
    EXPECT_FALSE(Exists(vanished.Path())) << "the stop removes the paths it waited on";
    EXPECT_LT(LocalLinkClient::ConnectTo(kRendezvousSocketPath), 0);
    app.StopThread();  // twice: nothing more to do

    ASSERT_EQ(app.StartThread(), RESULT_OK);
    ASSERT_EQ(app.StartThread(), RESULT_OK) << "already serving";
    EXPECT_TRUE(Probe());
    const CertReply certificates = RequestCertificates();
    ASSERT_TRUE(certificates.ok);
    EXPECT_EQ(certificates.status, RESULT_OK);
    EXPECT_EQ(certificates.body, ExpectedList());
    // A login, which runs on a request thread and talks to the phone.
    phone->Run([](FakePhone& p) {
      std::vector<uint8_t> m;
      if (!p.Expect({CMD_LOGIN})) return;
      p.Send({STATUS_READY});
      if (!p.Receive(m)) return;
      p.Send({STATUS_ACCEPTED});
    });
    std::vector<uint32_t> words;
    ASSERT_TRUE(RunClient([&] {
      LocalLinkClient client;
      uint32_t w = 0;
      if (!client.Open() || !client.SendRequest(CMD_LOGIN) || !client.ReadWord(w)) return;
      words.push_back(w);
      if (!client.SendPin("1234") || !client.ReadWord(w)) return;
      words.push_back(w);
      client.SendStatus(0);
      client.WaitClosed();
    }));
    phone->Join();
    EXPECT_EQ(words, (std::vector<uint32_t>{STATUS_PIN_REQUIRED, STATUS_ACCEPTED}));
    EXPECT_EQ(LastResult(), RESULT_OK);
    if (round == 0) threadsAfterFirst = ThreadCount();
    EXPECT_LE(ThreadCount(), threadsAfterFirst) << "threads do not pile up across restarts";
  }
}

// The listener's socket broken under it (here shut down behind its back): the listener ends by
// itself, says so once, removes the rendezvous file, and a start brings it back.
TEST_F(ServiceTest, AListenerThatMustStopSaysSoAndStartsAgain) {
  ASSERT_TRUE(Probe());
  std::atomic<int> told{0};
  service::ListenerStatus::OnStoppedByItself([&told] { ++told; });
  int listening = -1;
  for (int fd = 0; fd < 1024 && listening < 0; ++fd) {
    sockaddr_un address{};
    socklen_t length = sizeof(address);
    int accepting = 0;
    socklen_t size = sizeof(accepting);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        address.sun_family == AF_UNIX &&
        std::strcmp(address.sun_path, kRendezvousSocketPath) == 0 &&
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) == 0 && accepting) {
      listening = fd;
    }
  }
  ASSERT_GE(listening, 0) << "the rendezvous socket";
  ASSERT_EQ(::shutdown(listening, SHUT_RDWR), 0);
  for (int i = 0; i < 1000 && told == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(service::ListenerStatus::StoppedByItself());
  EXPECT_FALSE(Exists(kRendezvousSocketPath));
  service::ListenerStatus::OnStoppedByItself(nullptr);

  // Started again without a stop first: the ended listener is not taken for a running one.
  ASSERT_EQ(app.StartThread(), RESULT_OK);
  EXPECT_FALSE(service::ListenerStatus::StoppedByItself());
  EXPECT_TRUE(Probe());
  app.StopThread();
  ASSERT_EQ(app.StartThread(), RESULT_OK);
  EXPECT_TRUE(Probe());
  EXPECT_EQ(told, 1) << "a stop asked for is not a stop by itself";
}
