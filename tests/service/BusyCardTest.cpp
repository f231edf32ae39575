// SPDX-License-Identifier: LGPL-2.1-or-later
// While one request holds the card lock (waiting for the client's next PIN, or for the user
// at a dialog), requests that need no phone exchange still answer, no worker thread is left
// blocked behind it, and a client that never sends its PIN does not keep the card.
#include "ServiceFixture.h"

namespace {

// The phone's side of a login whose first PIN is wrong; `after` gets what the phone
// receives next (the abort once the client is given up, or the next PIN).
void WrongPinThenWait(FakePhone& p, std::vector<uint8_t>& after) {
  if (!p.Expect({CMD_LOGIN})) return;
  p.Send({STATUS_READY});
  std::vector<uint8_t> pin;
  if (!p.Receive(pin)) return;
  p.Send({STATUS_WRONG_PIN, 2});
  p.Receive(after);
}

// A login that sends one wrong PIN and reads the verdict and the tries left.
bool LoginWithAWrongPin(LocalLinkClient& client) {
  uint32_t f3 = 0, verdict = 0, tries = 0;
  return client.Open() && client.SendRequest(CMD_LOGIN) && client.ReadWord(f3) &&
         client.SendPin("1111") && client.ReadWord(verdict) && client.ReadWord(tries) &&
         f3 == STATUS_PIN_REQUIRED && verdict == STATUS_WRONG_PIN && tries == 2;
}

}  // namespace

TEST_F(ServiceTest, AClientThatSendsNoPinIsGivenUp) {
  app.pinWaitMs = 300;
  const struct {
    const char* name;
    bool wrongPinFirst;  // the client sends a wrong PIN, then nothing
  } cases[] = {{"no PIN at all", false}, {"no PIN after a wrong one", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> abort;
    phone->Run([&](FakePhone& p) {
      if (c.wrongPinFirst) {
        WrongPinThenWait(p, abort);
      } else if (p.Expect({CMD_LOGIN})) {
        p.Send({STATUS_READY});
        p.Receive(abort);
      }
    });
    bool started = false, closedByService = false;
    ASSERT_TRUE(RunClient([&] {
      LocalLinkClient client;
      uint32_t f3 = 0;
      started = c.wrongPinFirst ? LoginWithAWrongPin(client)
                                : client.Open() && client.SendRequest(CMD_LOGIN) &&
                                      client.ReadWord(f3) && f3 == STATUS_PIN_REQUIRED;
      // The connection stays open and silent: the service must end it by itself.
      closedByService = started && client.WaitClosed(10000);
    }));
    phone->Join();
    EXPECT_TRUE(started);
    EXPECT_TRUE(closedByService);
    EXPECT_EQ(abort, FakePhone::Words({RESULT_INVALID_DATA})) << "the phone stops waiting too";
    EXPECT_EQ(LastResult(), RESULT_INVALID_DATA) << "and the card lock came free";
    EXPECT_TRUE(KeyPinIsZero());
  }
}

TEST_F(ServiceTest, ProbesWhileAPinIsAwaitedLeaveNoThreadBehind) {
  std::vector<uint8_t> after;
  phone->Run([&](FakePhone& p) { WrongPinThenWait(p, after); });
  ASSERT_TRUE(RunClient([&] {
    LocalLinkClient login;
    ASSERT_TRUE(LoginWithAWrongPin(login));
    // The worker now holds the card lock waiting for the next PIN, as after a mistyped
    // PIN in a browser.
    const size_t before = ThreadCount();
    for (int i = 0; i < 30; ++i) {
      ASSERT_TRUE(Probe(3000)) << "probe " << i << " was not answered";
    }
    // Workers end right after closing their connection: give the last ones a moment.
    size_t now = ThreadCount();
    for (int i = 0; i < 250 && now > before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      now = ThreadCount();
    }
    EXPECT_LE(now, before) << "blocked workers piled up";
    login.Close();
  }));
  phone->Join();
  EXPECT_EQ(after, FakePhone::Words({RESULT_INVALID_DATA})) << "the login ended when its client left";
  EXPECT_EQ(LastResult(), RESULT_OK)
      << "the probes count after the login they came during, as if they had waited for it";
}

TEST_F(ServiceTest, CertificatesAndProbesAnswerWhileAConfirmationIsOnScreen) {
  PairWithCertificates(RESULT_OK);
  // The service starts after pairing, as in the wizard.
  app.StopThread();
  ASSERT_EQ(app.StartThread(), RESULT_OK);
  SetLastResult(RESULT_CERT_UNVERIFIED);  // what an earlier request left
  phone->Run(RefusedSignature);
  std::atomic<bool> signDone{false}, sideDone{false};
  uint32_t signStatus = 0;
  std::thread signer([&] {
    LocalLinkClient client;
    uint32_t word = 0;
    std::vector<uint8_t> body;
    if (client.Open() &&
        client.SendRequest(CMD_SIGN, PIN_FROM_CLIENT, Utf16("CertFirmaDigital"), {1, 2, 3}) &&
        client.ReadWord(word) && client.SendPin("1234") && client.ReadWord(word, 30000)) {
      client.ReadFinalReply(signStatus, body, 30000);
    }
    signDone = true;
  });
  CertReply during;
  bool probed = false;
  std::thread side;
  bool answeredAfterSide = false;
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(gui.RunUntil([&] { return signDone.load(); }, 40000, [&] {
    bool onScreen = false;
    for (Gtk::Window* w : Gtk::Window::list_toplevels())
      if (dynamic_cast<Gtk::MessageDialog*>(w) && w->get_mapped()) onScreen = true;
    if (onScreen && !side.joinable()) {
      start = std::chrono::steady_clock::now();
      side = std::thread([&] {
        probed = Probe(15000);
        during = RequestCertificates(15000);
        sideDone = true;
      });
    }
    // The user answers once the other requests are done, or after a watchdog's while when
    // they hang behind the dialog.
    if (side.joinable() && gui.Unanswered() == 0 && !answeredAfterSide &&
        (sideDone || std::chrono::steady_clock::now() - start > std::chrono::seconds(10))) {
      answeredAfterSide = sideDone;
      gui.Answer({{DialogAnswer::Cancel}});
    }
  }));
  signer.join();
  if (side.joinable()) side.join();
  phone->Join();
  EXPECT_TRUE(answeredAfterSide) << "the other requests waited for the dialog";
  ASSERT_TRUE(during.ok);
  EXPECT_EQ(during.status, RESULT_OK) << "the probe before it cleared the earlier result";
  EXPECT_EQ(during.body, ExpectedList()) << "the list read at pairing";
  EXPECT_TRUE(probed);
  EXPECT_EQ(signStatus, RESULT_CANCELLED);
  // The probe counts after the refusal, as when it waited for the card lock: the next
  // certificate request succeeds.
  EXPECT_EQ(LastResult(), RESULT_OK);
  CertReply after = RequestCertificates();
  ASSERT_TRUE(after.ok);
  EXPECT_EQ(after.status, RESULT_OK);
  EXPECT_EQ(after.body, ExpectedList());
}
