// WiFi pairing over real TCP on this machine's LAN address, against a phone played by a
// test thread: the announcement, the connection back, and Cancel at every stage.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "CApp.h"
#include "CWifiInterface.h"
#include "CertAnswer.h"
#include "ResultCodes.h"
#include "UniqueFd.h"
#include "WifiPairing.h"
#include "WifiPhone.h"

using namespace tolvane;
using wifitest::Announcement;
using wifitest::CertAnswer;
using wifitest::InTestPhone;
using wifitest::LOOPBACK_NUMBER;
using wifitest::Pairing;

namespace {

// Runs the PC's half of WiFi pairing end to end: Connect waits on a worker, the test phone sends
// its announcement to the listening port, and the PC then opens a second connection to the
// announced address. That connection goes to the same port number the PC listened on, so the tests
// that expect it get their pairing together with a loopback port. The phone's results are read
// after Join, apart from the flag that is polled while it runs. Where a cancel test needs a
// certain stage, it polls for that stage before it calls CancelHandShake.
TEST(WifiPairing, PairsAndTheConnectionBackCarriesTheChannel) {
  SKIP_WITHOUT_LAN_ADDRESS();
  std::unique_ptr<wifitest::LoopbackPort> back;
  const auto pairing = wifitest::StartAtALoopbackFreePort(back);
  ASSERT_NE(pairing, nullptr);
  Pairing& p = *pairing;
  const auto cert = wifitest::FakeCert(9, 1200);
  InTestPhone phone(p.code, {Announcement(LOOPBACK_NUMBER, 43, "samsung SM-A515F"), nullptr, true,
                             CertAnswer(RESULT_CERT_UNVERIFIED, 1)
                                 .Record(0x01, u"CertAutenticacion", cert)
                                 .bytes,
                             {}});
  ASSERT_TRUE(phone.listening());

  ASSERT_EQ(p.ConnectAndFinish(), RESULT_OK);
  EXPECT_STREQ(p.info, "samsung SM-A515F");
  EXPECT_EQ(p.transport->listenSocket.load(), 0);
  ASSERT_TRUE(p.app.IsConnected());
  // The peer address tells the two links apart: a socket accepted from the phone would show the
  // phone's own outgoing port here, not the listening port number.
  sockaddr_in peer{};
  socklen_t len = sizeof(peer);
  ASSERT_EQ(::getpeername(p.transport->connSocket, reinterpret_cast<sockaddr*>(&peer), &len), 0);
  EXPECT_EQ(ntohl(peer.sin_addr.s_addr), LOOPBACK_NUMBER) << "the announced address";
  EXPECT_EQ(ntohs(peer.sin_port), p.code.port) << "the port the PC listened on";

  EXPECT_EQ(p.app.GetCertificate(), RESULT_CERT_UNVERIFIED);
  phone.Join();
  // The request is the 32-bit word 0xF1 in little-endian order, with nothing after it.
  EXPECT_EQ(phone.command, (std::vector<uint8_t>{0xF1, 0, 0, 0}));
  EXPECT_EQ(p.app.certCount, 1u);
  // The label counts one byte for each of its 17 characters although the record holds it as
  // UTF-16; with the 1200 certificate bytes and 8 more the size is 1225.
  EXPECT_EQ(p.app.certExportSize, 17u + 1200 + 8);

  p.transport->Close();
  EXPECT_FALSE(p.app.IsConnected());
  p.transport->Close();  // twice is harmless
}

// What the phone announces decides Connect's result; the description is taken first.
TEST(WifiPairing, Announcements) {
  SKIP_WITHOUT_LAN_ADDRESS();
  // 300 bytes is 41 more than fit: the 260-byte buffer holds 259 of them and the terminator.
  const std::string longDescription(300, 'd');
  struct Case {
    const char* what;
    std::vector<uint8_t> plain;
    // When false, even a valid announcement cannot end in RESULT_OK, because nothing takes the
    // PC's second connection.
    bool listenBack;
    uint32_t result;
    std::string description;
    // Stands in for the encrypted announcement when set. The row that uses it declares length 5
    // and does supply five bytes, so the length itself is the only thing wrong.
    std::vector<uint8_t> rawFrame = {};
    bool olderCodesKey = false;
  };
  const Case cases[] = {
      {"version 43 is accepted", Announcement(LOOPBACK_NUMBER, 43, "Google Pixel 7"), true,
       RESULT_OK, "Google Pixel 7"},
      {"version 42 is refused, the description already taken",
       Announcement(LOOPBACK_NUMBER, 42, "Xiaomi Redmi 9"), false, RESULT_VERSION_MISMATCH,
       "Xiaomi Redmi 9"},
      {"a description longer than 259 bytes is cut",
       Announcement(LOOPBACK_NUMBER, 44, longDescription), true, RESULT_OK,
       longDescription.substr(0, 259)},
      {"no description", Announcement(LOOPBACK_NUMBER, 43, ""), true, RESULT_OK, ""},
      {"plaintext shorter than 8 bytes", {1, 0, 0, 127, 43}, false, RESULT_INVALID_DATA, ""},
      {"made with an older code's key", Announcement(LOOPBACK_NUMBER, 43, "viejo"), false,
       RESULT_INVALID_DATA, "", {}, true},
      {"frame length not a multiple of 16", {}, false, RESULT_INVALID_DATA, "",
       {5, 0, 0, 0, 1, 2, 3, 4, 5}},
      {"the phone does not take the connection back",
       Announcement(LOOPBACK_NUMBER, 43, "motorola g54"), false, RESULT_NO_ADDRESS,
       "motorola g54"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<wifitest::LoopbackPort> back;
    const auto pairing = wifitest::StartAtALoopbackFreePort(back);
    ASSERT_NE(pairing, nullptr);
    Pairing& p = *pairing;
    // Keeps the first code's key, because p.code may be replaced just below.
    wifitest::PairingCode keyCode = p.code;
    if (c.olderCodesKey) {
      // A second Init gives a new QR text. The phone then goes to the current address and port but
      // encrypts with the key of the first code, which Connect must refuse as invalid data.
      ASSERT_EQ(p.transport->Init(), RESULT_OK);
      p.code = wifitest::DecodePairingCode(p.transport->qrText);
    }
    InTestPhone phone(p.code, {c.plain, keyCode.key, c.listenBack, {}, c.rawFrame});
    ASSERT_TRUE(phone.listening());
    EXPECT_EQ(p.ConnectAndFinish(), c.result);
    // Start zeroed the first 260 bytes, so a row that fails before any description is taken reads
    // as an empty string.
    EXPECT_EQ(std::string(p.info), c.description);
    EXPECT_TRUE(p.TailUntouched()) << "nothing is written past the 260-byte buffer";
    EXPECT_EQ(p.transport->listenSocket.load(), 0) << "closed after every Connect";
    EXPECT_EQ(p.app.IsConnected(), c.result == RESULT_OK);
    p.transport->Close();  // the phone sees the link end
    phone.Join();
    // Also checks the refusals: a phone turned away for its version or its data must not get a
    // connection back.
    EXPECT_EQ(phone.acceptedBack, c.result == RESULT_OK);
  }
}

// Cancel while Connect waits for the phone, or even before it started: 0x80090036.
TEST(WifiPairing, CancelBeforeThePhoneCame) {
  SKIP_WITHOUT_LAN_ADDRESS();
  for (bool whileListening : {true, false}) {
    SCOPED_TRACE(whileListening ? "while listening" : "before Connect");
    Pairing p;
    ASSERT_TRUE(p.Start());
    if (whileListening) {
      p.ConnectAsync();
      // Without this wait Cancel could run before the worker listens, and this pass would only
      // repeat the other one.
      ASSERT_TRUE(wifitest::WaitFor([&] { return wifitest::IsListening(p.code.port); }));
      p.app.CancelHandShake();
      EXPECT_EQ(p.Finish(), RESULT_CANCELLED);
    } else {
      // No Connect is running yet, so the request has to be remembered: a Connect that cleared it
      // on entry would wait for a phone that never comes.
      p.app.CancelHandShake();
      EXPECT_EQ(p.ConnectAndFinish(), RESULT_CANCELLED);
    }
    EXPECT_EQ(p.transport->listenSocket.load(), 0);
    EXPECT_FALSE(p.app.IsConnected());
  }
}

// The phone (or anyone) connected but has not announced itself: Cancel ends the wait.
TEST(WifiPairing, CancelAfterTheConnectionWasAccepted) {
  SKIP_WITHOUT_LAN_ADDRESS();
  Pairing p;
  ASSERT_TRUE(p.Start());
  p.ConnectAsync();
  UniqueFd silent;
  // The worker may not be listening yet, so the attempt is repeated; the assignment keeps the
  // successful descriptor open for the rest of the test.
  ASSERT_TRUE(wifitest::WaitFor(
      [&] { return (silent = wifitest::ConnectTo(p.code.address, p.code.port)).Valid(); }));
  // A TCP connect can succeed from the listen backlog before accept has run. The listener going to
  // 0 shows that Connect has moved on to waiting for the announcement.
  ASSERT_TRUE(wifitest::WaitFor([&] { return p.transport->listenSocket.load() == 0; }))
      << "the connection was never accepted";
  p.app.CancelHandShake();
  EXPECT_EQ(p.Finish(), RESULT_CANCELLED);
  // Bounds the recv below: if the link were left open, it would return -1 after ten seconds
  // instead of blocking, while an orderly end gives 0.
  timeval bound{10, 0};
  ::setsockopt(silent.Get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
  uint8_t b;
  EXPECT_EQ(::recv(silent.Get(), &b, 1, 0), 0) << "the waiting connection was ended";
}

// After pairing, Cancel shuts the link down: a transfer blocked on it fails.
TEST(WifiPairing, CancelAfterPairingEndsTheExchange) {
  SKIP_WITHOUT_LAN_ADDRESS();
  std::unique_ptr<wifitest::LoopbackPort> back;
  const auto pairing = wifitest::StartAtALoopbackFreePort(back);
  ASSERT_NE(pairing, nullptr);
  Pairing& p = *pairing;
  InTestPhone phone(p.code, {Announcement(LOOPBACK_NUMBER, 43, "silent"), nullptr, true, {}, {}});
  ASSERT_EQ(p.ConnectAndFinish(), RESULT_OK);
  auto certificates = std::async(std::launch::async, [&] { return p.app.GetCertificate(); });
  // Once the phone has the command, GetCertificate has sent its request and depends on an answer
  // that this phone never gives.
  ASSERT_TRUE(wifitest::WaitFor([&] { return phone.gotCommand.load(); }));
  p.app.CancelHandShake();
  ASSERT_EQ(certificates.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Unlike a cancelled Connect, the interrupted exchange reports the broken read, not
  // RESULT_CANCELLED.
  EXPECT_EQ(certificates.get(), RESULT_INVALID_DATA);
  phone.Join();
  EXPECT_TRUE(phone.linkEnded);
}

}  // namespace
