// SPDX-License-Identifier: LGPL-2.1-or-later
// Card login over the local link: the PIN comes from the client; the phone's verdicts are
// forwarded; warnings come up on the GUI thread.
#include "ServiceFixture.h"

namespace {

// What the client of a login saw.
struct LoginRun {
  bool opened = false;
  std::vector<uint32_t> words;  // status words from the service, in order
  // Set only when the connection closed with no bytes left over, so a check of it also rules out
  // an extra word after the verdict. An early return leaves it false.
  bool closedByService = false;
};

// A login that sends the given PINs one after the other, reading the service's words
// after each, and acknowledges an accepted PIN.
LoginRun LoginWith(const std::vector<std::string>& pins) {
  LoginRun run;
  LocalLinkClient client;
  run.opened = client.Open() && client.SendRequest(CMD_LOGIN);
  if (!run.opened) return run;
  uint32_t word = 0;
  // A connection that ends before the first word returns here with `words` empty and
  // `closedByService` false.
  if (!client.ReadWord(word)) return run;
  run.words.push_back(word);  // 0xF3
  // Only a wrong PIN leads to another turn. With {"1111", "", "1234"} and two refusals, `words`
  // becomes PIN required, wrong, 2, wrong, 1, accepted. If any other verdict comes first, the
  // remaining PINs are not sent.
  for (const std::string& pin : pins) {
    if (!client.SendPin(pin) || !client.ReadWord(word)) break;
    run.words.push_back(word);
    // The count of tries follows the wrong-PIN word as a word of its own. It has to be read before
    // the next PIN goes out, or the next turn would take it for that PIN's verdict. If it cannot
    // be read, control falls through to the `break`.
    if (word == STATUS_WRONG_PIN && client.ReadWord(word)) {
      run.words.push_back(word);  // tries left
      continue;
    }
    if (word == STATUS_ACCEPTED) client.SendStatus(0);
    break;
  }
  std::vector<uint8_t> extra;
  run.closedByService = client.WaitClosed(10000, &extra) && extra.empty();
  return run;
}

}  // namespace

TEST_F(ServiceTest, LoginWithTheRightPin) {
  phone->Run([](FakePhone& p) {
    if (!p.Expect({CMD_LOGIN})) return;
    p.Send({STATUS_READY});
    std::vector<uint8_t> pin;
    if (!p.Receive(pin)) return;
    p.Send({STATUS_ACCEPTED});
  });
  LoginRun run;
  // The login runs on its own thread because this one has to keep answering dialogs. `run` is read
  // only after RunClient has joined that thread.
  ASSERT_TRUE(RunClient([&] { run = LoginWith({"1234"}); }));
  EXPECT_EQ(run.words, (std::vector<uint32_t>{STATUS_PIN_REQUIRED, STATUS_ACCEPTED}));
  EXPECT_TRUE(run.closedByService);
  phone->Join();
  const auto got = phone->Received();
  // Two messages, the command and the PIN: the status 0 with which the client acknowledges the
  // verdict is not passed on to the phone.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], FakePhone::Words({CMD_LOGIN})) << "nothing of the header goes to the phone";
  EXPECT_EQ(got[1], FakePhone::PinMessage("1234"));
  EXPECT_EQ(LastResult(), RESULT_OK);
  // Checked after LastResult, which takes the card lock and so waits for a request still in
  // progress to finish with the PIN buffer.
  EXPECT_TRUE(KeyPinIsZero());
  EXPECT_TRUE(gui.Seen().empty());
}

TEST_F(ServiceTest, TwoWrongPinsThenTheRightOneOnOneConnection) {
  std::vector<bool> pinWipedWhenSent;
  phone->Run([&](FakePhone& p) {
    if (!p.Expect({CMD_LOGIN})) return;
    p.Send({STATUS_READY});
    // Verdict and tries left for the first two PINs; the third PIN is accepted after the loop.
    const uint32_t verdicts[][2] = {{STATUS_WRONG_PIN, 2}, {STATUS_WRONG_PIN, 1}};
    std::vector<uint8_t> pin;
    for (const auto& v : verdicts) {
      if (!p.Receive(pin)) return;
      // Sampled when the PIN has reached the phone but no verdict has gone back, so the request is
      // still open. This shows that the buffer is wiped on sending and not just when the request
      // ends.
      pinWipedWhenSent.push_back(KeyPinIsZero());
      p.Send({v[0], v[1]});
    }
    if (!p.Receive(pin)) return;
    pinWipedWhenSent.push_back(KeyPinIsZero());
    p.Send({STATUS_ACCEPTED});
  });
  LoginRun run;
  // The empty PIN in the middle is an attempt like the others: it reaches the phone and gets a
  // verdict with a count.
  ASSERT_TRUE(RunClient([&] { run = LoginWith({"1111", "", "1234"}); }));
  EXPECT_EQ(run.words, (std::vector<uint32_t>{STATUS_PIN_REQUIRED, STATUS_WRONG_PIN, 2,
                                              STATUS_WRONG_PIN, 1, STATUS_ACCEPTED}));
  EXPECT_TRUE(run.closedByService);
  phone->Join();
  EXPECT_EQ(pinWipedWhenSent, (std::vector<bool>{true, true, true}));
  const auto got = phone->Received();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1], FakePhone::PinMessage("1111"));
  EXPECT_EQ(got[2], FakePhone::Words({0})) << "an empty PIN is the zero word alone";
  EXPECT_EQ(got[3], FakePhone::PinMessage("1234"));
  EXPECT_EQ(LastResult(), RESULT_OK);
  EXPECT_TRUE(KeyPinIsZero());
}

TEST_F(ServiceTest, TheLongestPinLogsInWhole) {
  const std::string pin = "1234567890ABCDEF";  // 16 bytes: what the PIN buffer holds
  ASSERT_EQ(pin.size(), kMaxPinLength);
  phone->Run([](FakePhone& p) {
    if (!p.Expect({CMD_LOGIN})) return;
    p.Send({STATUS_READY});
    std::vector<uint8_t> m;
    if (p.Receive(m)) p.Send({STATUS_ACCEPTED});
  });
  LoginRun run;
  ASSERT_TRUE(RunClient([&] { run = LoginWith({pin}); }));
  EXPECT_EQ(run.words, (std::vector<uint32_t>{STATUS_PIN_REQUIRED, STATUS_ACCEPTED}));
  phone->Join();
  const auto got = phone->Received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], FakePhone::PinMessage(pin)) << "no byte cut off";
  EXPECT_EQ(LastResult(), RESULT_OK);
  EXPECT_TRUE(KeyPinIsZero());
}

TEST_F(ServiceTest, BlockedCardWarnsOnce) {
  phone->Run([](FakePhone& p) {
    if (!p.Expect({CMD_LOGIN})) return;
    p.Send({STATUS_READY});
    std::vector<uint8_t> pin;
    if (p.Receive(pin)) p.Send({STATUS_PIN_BLOCKED});
  });
  // One warning is expected, but two answers are queued: a repeated warning would be answered too,
  // and the count of seen dialogs would then report it.
  gui.Answer({{DialogAnswer::Ok}, {DialogAnswer::Ok}});
  LoginRun run;
  ASSERT_TRUE(RunClient([&] { run = LoginWith({"1234"}); }));
  // Unlike a wrong PIN, the blocked verdict comes without a count of tries, and LoginWith ends
  // there without acknowledging it.
  EXPECT_EQ(run.words, (std::vector<uint32_t>{STATUS_PIN_REQUIRED, STATUS_PIN_BLOCKED}));
  EXPECT_TRUE(run.closedByService);
  ASSERT_EQ(gui.Seen().size(), 1u);
  EXPECT_EQ(gui.Seen()[0].primary, "Advertencia");
  EXPECT_EQ(gui.Seen()[0].type, Gtk::MESSAGE_WARNING);
  EXPECT_EQ(gui.Seen()[0].secondary,
            "La tarjeta está bloqueada. Acuda al punto de actualización del Ruvo (KAR) más "
            "cercano.");
  EXPECT_EQ(LastResult(), STATUS_PIN_BLOCKED);
}

TEST_F(ServiceTest, CardAbsentTwiceWarnsTwiceAndGoesOnWaiting) {
  phone->Run([](FakePhone& p) {
    if (!p.Expect({CMD_LOGIN})) return;
    // Both reports go out before the card is ready, while the client is still waiting for its
    // first word. The client sees neither of them: its list starts with the PIN request.
    p.Send({STATUS_CARD_ABSENT});
    p.Send({STATUS_CARD_ABSENT});
    p.Send({STATUS_READY});
    std::vector<uint8_t> pin;
    if (p.Receive(pin)) p.Send({STATUS_ACCEPTED});
  });
  // The second warning is dismissed by closing its window instead of pressing the button, and the
  // login must go on either way. The third answer is a spare for a warning too many.
  gui.Answer({{DialogAnswer::Ok}, {DialogAnswer::CloseWindow}, {DialogAnswer::Ok}});
  LoginRun run;
  ASSERT_TRUE(RunClient([&] { run = LoginWith({"1234"}); }));
  EXPECT_EQ(run.words, (std::vector<uint32_t>{STATUS_PIN_REQUIRED, STATUS_ACCEPTED}));
  ASSERT_EQ(gui.Seen().size(), 2u);
  for (const SeenDialog& d : gui.Seen()) {
    EXPECT_EQ(d.primary, "Advertencia");
    EXPECT_EQ(d.secondary,
              "El Ruvo no está conectado al dispositivo móvil. Por favor aproxímelo para "
              "restablecer la comunicación.");
  }
  EXPECT_EQ(LastResult(), RESULT_OK);
}

// The client ends the PIN phase instead of sending a PIN: the phone is told, the request
// ends, the PIN buffer holds nothing.
TEST_F(ServiceTest, ClientEndsThePinPhase) {
  // `act` runs once the client has been asked for the PIN. `result` is expected twice: as the word
  // the phone receives and as the service's last result. A status sent by the client is passed on
  // unchanged, while a close or a PIN one byte over the limit of 16 becomes RESULT_INVALID_DATA.
  const struct {
    const char* name;
    std::function<void(LocalLinkClient&)> act;
    uint32_t result;
  } cases[] = {
      {"closes", [](LocalLinkClient& c) { c.Close(); }, RESULT_INVALID_DATA},
      {"17-byte PIN", [](LocalLinkClient& c) { c.SendPin(std::string(17, '7')); },
       RESULT_INVALID_DATA},
      {"gives up", [](LocalLinkClient& c) { c.SendStatus(RESULT_CANCELLED); }, RESULT_CANCELLED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays 0 unless a four-byte message arrives, so an abort that never comes shows up as a
    // mismatch below.
    uint32_t abortWord = 0;
    phone->Run([&](FakePhone& p) {
      if (!p.Expect({CMD_LOGIN})) return;
      p.Send({STATUS_READY});
      std::vector<uint8_t> m;
      if (p.Receive(m) && m.size() == 4) std::memcpy(&abortWord, m.data(), 4);
    });
    bool closed = false;
    ASSERT_TRUE(RunClient([&] {
      LocalLinkClient client;
      uint32_t word = 0;
      if (!client.Open() || !client.SendRequest(CMD_LOGIN) || !client.ReadWord(word)) return;
      c.act(client);
      // After the "closes" case the client has no descriptor left to wait on, which counts as
      // closed.
      closed = client.Fd() < 0 || client.WaitClosed();
      // The result is stored once the worker is done: wait for its clean-up.
      for (int i = 0; i < 100 && ::access(client.Path().c_str(), F_OK) == 0; ++i) {
        // 100 turns of 20 ms give the worker about two seconds. Running out is not a failure in
        // itself; the checks below decide.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }));
    phone->Join();
    EXPECT_TRUE(closed);
    EXPECT_EQ(abortWord, c.result) << "the phone learns why the exchange ended";
    EXPECT_EQ(LastResult(), c.result);
    EXPECT_TRUE(KeyPinIsZero());
  }
}

TEST_F(ServiceTest, ThreeBadFramesEndALogin) {
  phone->Run([](FakePhone& p) {
    if (!p.Expect({CMD_LOGIN})) return;
    // Just the four length bytes are sent, with no body after them, so the length alone has to be
    // enough for a refusal.
    for (int i = 0; i < 3; ++i) p.SendRaw({20, 0, 0, 0});  // not a multiple of 16
  });
  LoginRun run;
  // LoginWith is not used because no status word is expected: the client sends its command and
  // then waits for a close without any bytes.
  ASSERT_TRUE(RunClient([&] {
    LocalLinkClient client;
    std::vector<uint8_t> extra;
    run.opened = client.Open() && client.SendRequest(CMD_LOGIN);
    run.closedByService = client.WaitClosed(10000, &extra) && extra.empty();
  }));
  phone->Join();
  EXPECT_TRUE(run.opened);
  EXPECT_TRUE(run.closedByService) << "closed without a word";
  // No abort word is sent here, in contrast to a login that the client ends during the PIN phase.
  EXPECT_EQ(phone->Received().size(), 1u) << "the phone gets nothing after the command";
  EXPECT_EQ(LastResult(), RESULT_INVALID_DATA);
}

TEST_F(ServiceTest, UndecryptableFramesDoNotCountAsBadFrames) {
  // Three frames of a valid length that do not decrypt, then the card is ready: the login
  // goes on (only refused lengths and short plaintexts count towards the three).
  phone->Run([](FakePhone& p) {
    if (!p.Expect({CMD_LOGIN})) return;
    // Three is the number of refused lengths that ends the login in ThreeBadFramesEndALogin, so a
    // login that survives three of these shows that they are not counted the same way.
    for (int i = 0; i < 3; ++i) {
      // A 4-byte little-endian length of 32, then 32 bytes of filler: 36 bytes in all. As 32 is a
      // multiple of 16, the length passes and the frame fails only at decryption.
      std::vector<uint8_t> garbage(4 + 32, 0x5A);
      garbage[0] = 32;
      garbage[1] = garbage[2] = garbage[3] = 0;
      p.SendRaw(garbage);
    }
    p.Send({STATUS_READY});
    std::vector<uint8_t> pin;
    if (!p.Receive(pin)) return;
    p.Send({STATUS_ACCEPTED});
  });
  LoginRun run;
  ASSERT_TRUE(RunClient([&] { run = LoginWith({"1234"}); }));
  phone->Join();
  EXPECT_EQ(run.words, (std::vector<uint32_t>{STATUS_PIN_REQUIRED, STATUS_ACCEPTED}));
  EXPECT_EQ(LastResult(), RESULT_OK);
}
