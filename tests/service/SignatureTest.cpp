// SPDX-License-Identifier: LGPL-2.1-or-later
// Signature requests: PIN from the client or from the PIN dialog, the user's confirmation,
// and the final reply.
#include "ServiceDialogs.h"
#include "ServiceFixture.h"

namespace {

// Runs whole signature requests between three parties: a client on the local link, a FakePhone
// that follows a script, and a user whose dialog answers are set beforehand in gui. Sign plays the
// client and returns what it saw in a SignRun, which the tests compare with the phone's messages
// and the dialogs shown. Script and answers must be in place before the client starts, and
// phone->Join() comes before a check on what a script received.
const std::vector<uint8_t> kData = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48};
// The phone sends these after its STATUS_ACCEPTED word, and the client must get the same 256 bytes
// as the reply's body, without that word.
const std::vector<uint8_t> kSignature(256, 0x5A);

// The signature command the phone must receive: {0xF2, label length, label, data}.
std::vector<uint8_t> SignCommand(const std::vector<uint8_t>& label) {
  // Unlike the client's request header, this message has neither a PIN mode nor a data length: the
  // 9 bytes of kData run to its end.
  ByteWriter w;
  w.U32LE(CMD_SIGN).U32LE(uint32_t(label.size())).Bytes(label.data(), label.size());
  w.Bytes(kData.data(), kData.size());
  return w.Take();
}

// What the client saw. The default status is 0, the same as RESULT_OK, so status means nothing
// until replied has been checked; a client that breaks off early leaves it false.
struct SignRun {
  std::vector<uint32_t> words;  // status words before the final reply
  bool replied = false;
  uint32_t status = 0;
  std::vector<uint8_t> signature;
  bool closedByService = false;
};

// A signature request; with `pin` set, the client answers 0xF3 with it.
SignRun Sign(uint32_t pinMode, const char* pin) {
  SignRun run;
  LocalLinkClient client;
  if (!client.Open() ||
      !client.SendRequest(CMD_SIGN, pinMode, Utf16("CertFirmaDigital"), kData)) {
    return run;
  }
  // The client reads two words around the PIN: the request for it, then the answer to it. A null
  // pin skips both, so the next bytes are taken as the final reply.
  if (pin) {
    uint32_t word = 0;
    if (!client.ReadWord(word)) return run;
    run.words.push_back(word);
    if (!client.SendPin(pin) || !client.ReadWord(word)) return run;
    run.words.push_back(word);
  }
  run.replied = client.ReadFinalReply(run.status, run.signature);
  std::vector<uint8_t> extra;
  // The order around && matters: WaitClosed fills extra before it is tested. The flag is true only
  // if the service closed within 10 seconds and sent nothing after the reply.
  run.closedByService = client.WaitClosed(10000, &extra) && extra.empty();
  return run;
}

}  // namespace

TEST_F(ServiceTest, SignatureWithConfirmation) {
  // phoneGets and status differ on approval alone: the phone is told STATUS_ACCEPTED while the
  // client gets RESULT_OK. Both refusals send RESULT_CANCELLED to either side.
  const struct {
    const char* name;
    DialogAnswer::Action answer;
    uint32_t phoneGets;
    uint32_t status;
  } cases[] = {
      {"approved", DialogAnswer::Ok, STATUS_ACCEPTED, RESULT_OK},
      {"refused", DialogAnswer::Cancel, RESULT_CANCELLED, RESULT_CANCELLED},
      {"closed from the window manager", DialogAnswer::CloseWindow, RESULT_CANCELLED,
       RESULT_CANCELLED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    phone->Run([](FakePhone& p) {
      std::vector<uint8_t> m;
      if (!p.Receive(m)) return;
      p.Send({STATUS_READY, STATUS_PIN_REQUIRED});
      if (!p.Receive(m)) return;
      p.Send({STATUS_CONFIRM_REQUIRED});
      // On a refusal the script ends without an answer, so the client's RESULT_CANCELLED reply
      // must come from the service itself.
      if (p.Receive(m) && m == FakePhone::Words({STATUS_ACCEPTED})) {
        p.Send({STATUS_ACCEPTED}, kSignature);
      }
    });
    // Dialogs of earlier cases stay in the list, so the check below is for one more than before,
    // not for a total of one.
    const size_t before = gui.Seen().size();
    gui.Answer({{c.answer}});
    SignRun run;
    ASSERT_TRUE(RunClient([&] { run = Sign(PIN_FROM_CLIENT, "1234"); }));
    phone->Join();
    EXPECT_EQ(run.words, (std::vector<uint32_t>{STATUS_PIN_REQUIRED, STATUS_CONFIRM_REQUIRED}));
    ASSERT_TRUE(run.replied);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.signature, c.status == RESULT_OK ? kSignature : std::vector<uint8_t>{});
    EXPECT_TRUE(run.closedByService);
    const auto got = phone->Received();
    // Indexed from the end, so that messages of earlier cases do not shift the three of this one:
    // command, PIN, verdict.
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[got.size() - 3], SignCommand(Utf16("CertFirmaDigital")));
    EXPECT_EQ(got[got.size() - 2], FakePhone::PinMessage("1234"));
    EXPECT_EQ(got.back(), FakePhone::Words({c.phoneGets}));
    ASSERT_EQ(gui.Seen().size(), before + 1);
    const SeenDialog& d = gui.Seen().back();
    EXPECT_EQ(d.primary, "Confirme la petición de firma digital");
    EXPECT_EQ(d.secondary, "¿Desea firmar el documento con el certificado digital?");
    EXPECT_EQ(d.type, Gtk::MESSAGE_QUESTION);
    EXPECT_EQ(LastResult(), c.status);
  }
}

TEST_F(ServiceTest, SignatureWithoutConfirmationShowsNoDialog) {
  phone->Run([](FakePhone& p) {
    std::vector<uint8_t> m;
    if (!p.Receive(m)) return;
    p.Send({STATUS_READY, STATUS_PIN_REQUIRED});
    // Accepting straight after the PIN skips the confirmation: the phone's word at this point
    // decides whether the user is asked.
    if (p.Receive(m)) p.Send({STATUS_ACCEPTED}, kSignature);
  });
  SignRun run;
  ASSERT_TRUE(RunClient([&] { run = Sign(PIN_FROM_CLIENT, "1234"); }));
  EXPECT_EQ(run.words, (std::vector<uint32_t>{STATUS_PIN_REQUIRED, STATUS_ACCEPTED}));
  ASSERT_TRUE(run.replied);
  EXPECT_EQ(run.status, RESULT_OK);
  EXPECT_EQ(run.signature, kSignature);
  EXPECT_TRUE(gui.Seen().empty());
}

TEST_F(ServiceTest, PinDialogFirstTextThenTriesLeft) {
  phone->Run([](FakePhone& p) {
    std::vector<uint8_t> m;
    if (!p.Receive(m)) return;
    // The absent card costs no new command: the phone reports it and then goes on by itself, which
    // is why only three messages reach it in all.
    p.Send({STATUS_CARD_ABSENT});
    p.Send({STATUS_READY, STATUS_PIN_REQUIRED});
    if (!p.Receive(m)) return;
    p.Send({STATUS_WRONG_PIN, 2});
    if (p.Receive(m)) p.Send({STATUS_ACCEPTED}, kSignature);
  });
  gui.Answer({{DialogAnswer::Ok},
              {DialogAnswer::Ok, "1111", /*toggleShow=*/true},
              {DialogAnswer::Ok, "1234"}});
  SignRun run;
  ASSERT_TRUE(RunClient([&] { run = Sign(0, nullptr); }));
  ASSERT_TRUE(run.replied) << "with pinMode 0 the client gets nothing before the final reply";
  EXPECT_EQ(run.status, RESULT_OK);
  EXPECT_EQ(run.signature, kSignature);
  phone->Join();
  const auto got = phone->Received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], FakePhone::PinMessage("1111"));
  EXPECT_EQ(got[2], FakePhone::PinMessage("1234"));

  ASSERT_EQ(gui.Seen().size(), 3u);
  EXPECT_EQ(gui.Seen()[0].primary, "Advertencia") << "the card was not there at first";
  const SeenDialog& first = gui.Seen()[1];
  const SeenDialog& second = gui.Seen()[2];
  EXPECT_EQ(first.primary, "Introduzca PIN:");
  EXPECT_EQ(first.type, Gtk::MESSAGE_QUESTION);
  EXPECT_TRUE(first.hasEntry);
  EXPECT_EQ(first.secondary, "Introduza el pin para autenticar el Ruvo.");
  EXPECT_EQ(second.secondary, "PIN incorrecto. Intentos restantes: 2.");
  EXPECT_EQ(first.entryVisible, (std::vector<bool>{false, true, false}))
      << "\"Mostrar contraseña\" shows the PIN, and hides it again";
  EXPECT_TRUE(KeyPinIsZero());
}

// A wrong PIN that leaves no try: the blocked warning comes at once, no PIN dialog asks for
// a PIN the card can no longer accept, and the phone is told that the exchange ends.
TEST_F(ServiceTest, PinDialogNoTryLeftWarnsAtOnce) {
  phone->Run([](FakePhone& p) {
    std::vector<uint8_t> m;
    if (!p.Receive(m)) return;
    p.Send({STATUS_READY, STATUS_PIN_REQUIRED});
    if (!p.Receive(m)) return;
    p.Send({STATUS_WRONG_PIN, 0});
    p.Receive(m);
  });
  gui.Answer({{DialogAnswer::Ok, "1111"}, {DialogAnswer::Ok}, {DialogAnswer::Ok, "2222"}});
  SignRun run;
  ASSERT_TRUE(RunClient([&] { run = Sign(0, nullptr); }));
  phone->Join();
  ASSERT_TRUE(run.replied);
  EXPECT_EQ(run.status, STATUS_PIN_BLOCKED);
  const auto got = phone->Received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], FakePhone::PinMessage("1111"));
  EXPECT_EQ(got[2], FakePhone::Words({STATUS_PIN_BLOCKED})) << "the phone's abort";
  ASSERT_EQ(gui.Seen().size(), 2u) << "one PIN dialog, then the warning";
  EXPECT_EQ(gui.Seen()[0].primary, "Introduzca PIN:");
  EXPECT_EQ(gui.Seen()[1].primary, "Advertencia");
  EXPECT_EQ(gui.Seen()[1].secondary, kCardBlockedText);
  EXPECT_EQ(LastResult(), STATUS_PIN_BLOCKED);
  EXPECT_TRUE(KeyPinIsZero());
}

TEST_F(ServiceTest, PinDialogTakesSixteenBytes) {
  const std::string pin = "ñññññññ12";  // 16 bytes in 9 characters
  ASSERT_EQ(pin.size(), kMaxPinLength);
  phone->Run([](FakePhone& p) {
    std::vector<uint8_t> m;
    if (!p.Receive(m)) return;
    p.Send({STATUS_READY, STATUS_PIN_REQUIRED});
    if (p.Receive(m)) p.Send({STATUS_ACCEPTED}, kSignature);
  });
  gui.Answer({{DialogAnswer::Ok, pin}});
  SignRun run;
  ASSERT_TRUE(RunClient([&] { run = Sign(0, nullptr); }));
  phone->Join();
  ASSERT_TRUE(run.replied);
  EXPECT_EQ(run.status, RESULT_OK);
  EXPECT_EQ(phone->Received().back(), FakePhone::PinMessage(pin));
  EXPECT_TRUE(KeyPinIsZero());
}

TEST_F(ServiceTest, PinDialogRefusals) {
  // The first two cases carry a PIN of normal length, to show that text typed before Cancel or a
  // window close is dropped and not sent.
  const struct {
    const char* name;
    DialogAnswer answer;
    uint32_t result;
  } cases[] = {
      {"cancelled", {DialogAnswer::Cancel, "1234"}, RESULT_CANCELLED},
      {"closed", {DialogAnswer::CloseWindow, "1234"}, RESULT_CANCELLED},
      // 16 characters, 32 bytes: more than the PIN buffer holds.
      {"too long in bytes", {DialogAnswer::Ok, "ññññññññññññññññ"}, RESULT_INVALID_DATA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    phone->Run([](FakePhone& p) {
      std::vector<uint8_t> m;
      if (!p.Receive(m)) return;
      p.Send({STATUS_READY, STATUS_PIN_REQUIRED});
      p.Receive(m);
    });
    gui.Answer({c.answer});
    SignRun run;
    ASSERT_TRUE(RunClient([&] { run = Sign(0, nullptr); }));
    phone->Join();
    ASSERT_TRUE(run.replied);
    EXPECT_EQ(run.status, c.result);
    EXPECT_EQ(phone->Received().back(), FakePhone::Words({c.result})) << "the phone's abort";
    EXPECT_TRUE(KeyPinIsZero());
  }
}

TEST_F(ServiceTest, SignatureWithoutDataIsRefusedWithoutThePhone) {
  SignRun run;
  ASSERT_TRUE(RunClient([&] {
    LocalLinkClient client;
    const auto label = Utf16("CertFirmaDigital");
    // The label is present and only the data length is 0, so the missing data is what gets
    // refused. The final reply is read at once despite PIN_FROM_CLIENT: the refusal comes before
    // any word about a PIN.
    _RUVO_COMMAND_DATA h{CMD_SIGN, PIN_FROM_CLIENT, uint32_t(label.size()), 0};
    if (!client.Open() || !client.SendHeader(h, label)) return;
    run.replied = client.ReadFinalReply(run.status, run.signature);
  }));
  ASSERT_TRUE(run.replied);
  EXPECT_EQ(run.status, RESULT_INVALID_DATA);
  EXPECT_TRUE(phone->Received().empty()) << "nothing to sign: the phone is not asked";
}

TEST_F(ServiceTest, PhoneEndsTheRequestBeforeThePin) {
  // STATUS_PHONE_ABORT as the first word becomes the client's status; after STATUS_READY the
  // second word does.
  const struct {
    std::vector<uint8_t> answer;
    uint32_t status;
  } cases[] = {
      {FakePhone::Words({STATUS_PHONE_ABORT}), STATUS_PHONE_ABORT},
      {FakePhone::Words({STATUS_READY, RESULT_CERT_EXPIRED}), RESULT_CERT_EXPIRED},
      {FakePhone::Words({STATUS_READY}), RESULT_OK},  // no second word reads as 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    phone->Run([&](FakePhone& p) {
      std::vector<uint8_t> m;
      if (p.Receive(m)) p.Send({}, c.answer);
    });
    SignRun run;
    // With a PIN set, Sign would read the start of the final reply as a status word.
    ASSERT_TRUE(RunClient([&] { run = Sign(PIN_FROM_CLIENT, nullptr); }));
    phone->Join();
    ASSERT_TRUE(run.replied);
    EXPECT_EQ(run.status, c.status);
    EXPECT_TRUE(run.signature.empty());
    EXPECT_EQ(LastResult(), c.status);
  }
}

// A PIN transfer whose status is 0xF4 passes 0xF4 to the phone and goes on with the
// user's confirmation instead of ending.
TEST_F(ServiceTest, ClientTransferWithConfirmStatusLeadsToConfirmation) {
  phone->Run([](FakePhone& p) {
    std::vector<uint8_t> m;
    if (!p.Receive(m)) return;
    p.Send({STATUS_READY, STATUS_PIN_REQUIRED});
    if (!p.Expect({STATUS_CONFIRM_REQUIRED})) return;
    if (p.Expect({STATUS_ACCEPTED})) p.Send({STATUS_ACCEPTED}, kSignature);
  });
  gui.Answer({{DialogAnswer::Ok}});
  SignRun run;
  ASSERT_TRUE(RunClient([&] {
    LocalLinkClient client;
    uint32_t word = 0;
    if (!client.Open() ||
        !client.SendRequest(CMD_SIGN, PIN_FROM_CLIENT, Utf16("CertFirmaDigital"), kData) ||
        !client.ReadWord(word) || !client.SendStatus(STATUS_CONFIRM_REQUIRED)) {
      return;
    }
    // Read straight after the transfer: a status word sent in between would be taken for the head
    // of this reply and fail the test.
    run.replied = client.ReadFinalReply(run.status, run.signature);
  }));
  ASSERT_TRUE(run.replied);
  EXPECT_EQ(run.status, RESULT_OK);
  EXPECT_EQ(run.signature, kSignature);
  ASSERT_EQ(gui.Seen().size(), 1u);
  EXPECT_EQ(gui.Seen()[0].primary, "Confirme la petición de firma digital");
}
