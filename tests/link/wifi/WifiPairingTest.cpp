// SPDX-License-Identifier: LGPL-2.1-or-later
// WiFi pairing over real TCP on this machine's LAN address, against a phone played by a
// test thread: the announcement, the connection back, and Cancel at every stage.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "CApp.h"
#include "CWifiInterface.h"
#include "CertAnswer.h"
#include "PendingAnnouncements.h"
#include "ResultCodes.h"
#include "UniqueFd.h"
#include "WifiPairing.h"
#include "WifiPhone.h"

using namespace tolvane;
using wifitest::Announcement;
using wifitest::CertAnswer;
using wifitest::InTestPhone;
using wifitest::kLoopbackNumber;
using wifitest::Pairing;

namespace {

TEST(WifiPairing, PairsAndTheConnectionBackCarriesTheChannel) {
  SKIP_WITHOUT_LAN_ADDRESS();
  std::unique_ptr<wifitest::LoopbackPort> back;
  const auto pairing = wifitest::StartAtALoopbackFreePort(back);
  ASSERT_NE(pairing, nullptr);
  Pairing& p = *pairing;
  const auto cert = wifitest::FakeCert(9, 1200);
  InTestPhone phone(p.code, {Announcement(kLoopbackNumber, 43, "samsung SM-A515F"), nullptr, true,
                             CertAnswer(RESULT_CERT_UNVERIFIED, 1)
                                 .Record(0x01, u"CertAutenticacion", cert)
                                 .bytes,
                             {}});
  ASSERT_TRUE(phone.listening());

  ASSERT_EQ(p.ConnectAndFinish(), RESULT_OK);
  EXPECT_STREQ(p.info, "samsung SM-A515F");
  EXPECT_EQ(p.transport->listenSocket.load(), 0);
  ASSERT_TRUE(p.app.IsConnected());
  sockaddr_in peer{};
  socklen_t len = sizeof(peer);
  ASSERT_EQ(::getpeername(p.transport->connSocket, reinterpret_cast<sockaddr*>(&peer), &len), 0);
  EXPECT_EQ(ntohl(peer.sin_addr.s_addr), kLoopbackNumber) << "the announced address";
  EXPECT_EQ(ntohs(peer.sin_port), p.code.port) << "the port the PC listened on";

  EXPECT_EQ(p.app.GetCertificate(), RESULT_CERT_UNVERIFIED);
  phone.Join();
  EXPECT_EQ(phone.command, (std::vector<uint8_t>{0xF1, 0, 0, 0}));
  EXPECT_EQ(p.app.certCount, 1u);
  EXPECT_EQ(p.app.certExportSize, 17u + 1200 + 8);

  p.transport->Close();
  EXPECT_FALSE(p.app.IsConnected());
  p.transport->Close();  // twice is harmless
}

// What the phone announces decides Connect's result; the description is taken first.
TEST(WifiPairing, Announcements) {
  SKIP_WITHOUT_LAN_ADDRESS();
  const std::string longDescription(300, 'd');
  struct Case {
    const char* what;
    std::vector<uint8_t> plain;
    bool listenBack;
    uint32_t result;
    std::string description;
    std::vector<uint8_t> rawFrame = {};
  };
  const Case cases[] = {
      {"version 43 is accepted", Announcement(kLoopbackNumber, 43, "Google Pixel 7"), true,
       RESULT_OK, "Google Pixel 7"},
      {"version 42 is refused, the description already taken",
       Announcement(kLoopbackNumber, 42, "Xiaomi Redmi 9"), false, RESULT_VERSION_MISMATCH,
       "Xiaomi Redmi 9"},
      {"a description longer than 259 bytes is cut",
       Announcement(kLoopbackNumber, 44, longDescription), true, RESULT_OK,
       longDescription.substr(0, 259)},
      {"no description", Announcement(kLoopbackNumber, 43, ""), true, RESULT_OK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<wifitest::LoopbackPort> back;
    const auto pairing = wifitest::StartAtALoopbackFreePort(back);
    ASSERT_NE(pairing, nullptr);
    Pairing& p = *pairing;
    InTestPhone phone(p.code, {c.plain, nullptr, c.listenBack, {}, c.rawFrame});
    ASSERT_TRUE(phone.listening());
    EXPECT_EQ(p.ConnectAndFinish(), c.result);
    EXPECT_EQ(std::string(p.info), c.description);
    EXPECT_TRUE(p.TailUntouched()) << "nothing is written past the 260-byte buffer";
    EXPECT_EQ(p.transport->listenSocket.load(), 0) << "closed after every Connect";
    EXPECT_EQ(p.app.IsConnected(), c.result == RESULT_OK);
    p.transport->Close();  // the phone sees the link end
    phone.Join();
    EXPECT_EQ(phone.acceptedBack, c.result == RESULT_OK);
  }
}

// Anyone on the network can reach the pairing port. Whatever a connection without the
// pairing key sends (or does not send), pairing stays open and the real phone then pairs.
TEST(WifiPairing, StrangersLeavePairingOpenForThePhone) {
  SKIP_WITHOUT_LAN_ADDRESS();
  using Bytes = std::vector<uint8_t>;
  // What the stranger sends, given the code on screen and the one shown before it.
  using Make = std::function<Bytes(const wifitest::PairingCode& now, const wifitest::PairingCode& before)>;
  const auto fixed = [](Bytes b) { return Make([b](auto&, auto&) { return b; }); };
  struct Case {
    const char* what;
    Make bytes;
    bool waitForClose = true;
  };
  Bytes gigabytes = {0xF0, 0xFF, 0xFF, 0xFF};
  gigabytes.resize(4 + 4096, 0x41);
  const Case cases[] = {
      {"the cancel message, unasked", fixed({4, 0, 0, 0, 0x36, 0x00, 0x09, 0x80})},
      {"16 random bytes", [](auto& now, auto&) { return wifitest::GarbageFrame(now.key); }},
      {"an announcement under an older code's key",
       [](auto&, auto& before) {
         return wifitest::Frame(before.key, Announcement(kLoopbackNumber, 43, "viejo"));
       }},
      {"plaintext shorter than 8 bytes",
       [](auto& now, auto&) { return wifitest::Frame(now.key, {1, 0, 0, 127, 43}); }},
      {"frame length not a multiple of 16", fixed({5, 0, 0, 0, 1, 2, 3, 4, 5})},
      {"a length of 4 KiB and one more", fixed({0x10, 0x10, 0, 0})},
      {"gigabytes announced", fixed(gigabytes)},
      {"the connection ends at once", fixed({}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pairing p;
    ASSERT_TRUE(p.Start());
    const wifitest::PairingCode before = p.code;
    ASSERT_EQ(p.transport->Init(), RESULT_OK) << "a new code, as each pairing page shows";
    const wifitest::PairingCode now = wifitest::DecodePairingCode(p.transport->qrText);
    ASSERT_TRUE(now.valid);
    p.ConnectAsync();
    {
      wifitest::Intruder stranger(now, c.bytes(now, before));
      ASSERT_TRUE(stranger.Connected());
      if (c.waitForClose) {
        EXPECT_TRUE(stranger.TurnedAway()) << "the PC closes a connection that cannot be the phone";
      }
    }
    EXPECT_EQ(p.connect.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "pairing is still open";
    EXPECT_STREQ(p.info, "") << "nothing of the stranger's is shown";
    InTestPhone phone(now, {Announcement(kLoopbackNumber, 43, "Google Pixel 7"), nullptr, true,
                            {}, {}});
    ASSERT_TRUE(phone.listening());
    EXPECT_EQ(p.Finish(), RESULT_OK);
    EXPECT_STREQ(p.info, "Google Pixel 7");
    p.transport->Close();
    phone.Join();
    EXPECT_TRUE(phone.acceptedBack);
  }
}

// An announcement is the phone's only when the phone takes the connection back. One whose
// address refuses it, or lets it hang, came from someone else (or from random bytes that
// happened to decrypt): pairing goes on, and the real phone then pairs.
TEST(WifiPairing, ConnectBackThatFailsOrHangsIsAWrongAnnouncement) {
  SKIP_WITHOUT_LAN_ADDRESS();
  constexpr uint32_t kSecondLoopback = 0x7F000002;  // 127.0.0.2: a listener with a full backlog
  constexpr uint32_t kThirdLoopback = 0x7F000003;   // 127.0.0.3: nobody listens
  for (const bool hangs : {false, true}) {
    SCOPED_TRACE(hangs ? "the connect back hangs" : "the connect back is refused");
    std::unique_ptr<wifitest::LoopbackPort> back;
    const auto pairing = wifitest::StartAtALoopbackFreePort(back);
    ASSERT_NE(pairing, nullptr);
    Pairing& p = *pairing;
    // For the hang: a listener whose backlog is full, so that the PC's SYN goes unanswered.
    tolvane::UniqueFd full;
    std::vector<tolvane::UniqueFd> fillers;
    if (hangs) {
      full.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(p.code.port);
      a.sin_addr.s_addr = htonl(kSecondLoopback);
      ASSERT_EQ(::bind(full.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
      ASSERT_EQ(::listen(full.Get(), 0), 0);
      for (int i = 0; i < 2; ++i) {
        fillers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        ::connect(fillers.back().Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    p.ConnectAsync();
    {
      InTestPhone impostor(p.code, {Announcement(hangs ? kSecondLoopback : kThirdLoopback, 43, "impostor"),
                                    nullptr, false, {}, {}});
      impostor.Join();
    }
    // While the connect back hangs (a few seconds at most) the real phone comes.
    if (hangs) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(p.connect.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "pairing is still open";
    InTestPhone phone(p.code, {Announcement(kLoopbackNumber, 43, "Google Pixel 7"), nullptr, true, {}, {}});
    ASSERT_TRUE(phone.listening());
    EXPECT_EQ(p.Finish(), RESULT_OK);
    EXPECT_STREQ(p.info, "Google Pixel 7") << "nothing of the impostor's is shown";
    p.transport->Close();
    phone.Join();
    EXPECT_TRUE(phone.acceptedBack);
  }
}

// A connection that never says a word keeps neither the phone out nor pairing waiting: the
// phone pairs beside it, and the silent one is closed when pairing ends.
TEST(WifiPairing, SilentConnectionsDoNotHoldPairingUp) {
  SKIP_WITHOUT_LAN_ADDRESS();
  Pairing p;
  ASSERT_TRUE(p.Start());
  p.ConnectAsync();
  std::vector<wifitest::Intruder> silent;
  // More than one address may hold side by side: its oldest make room for its newer.
  for (int i = 0; i < 10; ++i) {
    silent.emplace_back(p.code, std::vector<uint8_t>{});
    ASSERT_TRUE(silent.back().Connected());
  }
  ASSERT_TRUE(wifitest::WaitFor([&] {
    return p.transport->waitingConnections.load() == PendingAnnouncements::kMaxPerSender;
  })) << p.transport->waitingConnections.load();
  InTestPhone phone(p.code, {Announcement(kLoopbackNumber, 43, "Google Pixel 7"), nullptr, true,
                             {}, {}});
  EXPECT_EQ(p.Finish(), RESULT_OK);
  for (auto& s : silent) EXPECT_TRUE(s.TurnedAway(5)) << "closed when pairing ended";
  p.transport->Close();
  phone.Join();
}

// The pairing code (whose hash is the channel key) is of no use once pairing has ended,
// however it ended: neither the transport nor the buffers it keeps hold any of it.
TEST(WifiPairing, PairingCodeIsWipedWhenPairingEnds) {
  SKIP_WITHOUT_LAN_ADDRESS();
  for (const bool paired : {true, false}) {
    SCOPED_TRACE(paired ? "paired" : "cancelled");
    Pairing p;
    ASSERT_TRUE(p.Start());
    const std::string text = p.transport->qrText;
    const char* textBuffer = p.transport->qrText.data();
    const size_t textCapacity = p.transport->qrText.capacity();
    const uint8_t* raster = p.transport->qrRaster.data();
    const size_t rasterCapacity = p.transport->qrRaster.capacity();
    ASSERT_FALSE(text.empty());
    ASSERT_GT(rasterCapacity, 0u);
    if (paired) {
      InTestPhone phone(p.code, {Announcement(kLoopbackNumber, 43, "Pixel"), nullptr, true, {}, {}});
      ASSERT_EQ(p.ConnectAndFinish(), RESULT_OK);
      p.transport->Close();
      phone.Join();
    } else {
      p.app.CancelHandShake();
      ASSERT_EQ(p.ConnectAndFinish(), RESULT_CANCELLED);
    }
    EXPECT_TRUE(p.transport->qrText.empty());
    EXPECT_TRUE(p.transport->qrRaster.empty());
    // The same buffers, still the transport's own: every byte of them zero now.
    ASSERT_EQ(p.transport->qrText.data(), textBuffer);
    ASSERT_EQ(p.transport->qrRaster.data(), raster);
    for (size_t i = 0; i < textCapacity; ++i) ASSERT_EQ(textBuffer[i], 0) << "text byte " << i;
    for (size_t i = 0; i < rasterCapacity; ++i) ASSERT_EQ(raster[i], 0) << "raster byte " << i;
    // Nor the object itself: no 8 characters of the text, no 8 of the random bytes.
    const auto* object = reinterpret_cast<const uint8_t*>(p.transport);
    for (size_t at = 0; at + 8 <= sizeof(CWifiInterface); ++at) {
      for (size_t start = 0; start + 8 <= text.size(); start += 4) {
        ASSERT_NE(std::memcmp(object + at, text.data() + start, 8), 0) << "at offset " << at;
      }
      for (size_t start = 0; start + 8 <= sizeof(p.code.random); ++start) {
        ASSERT_NE(std::memcmp(object + at, p.code.random + start, 8), 0) << "at offset " << at;
      }
    }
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
      ASSERT_TRUE(wifitest::WaitFor([&] { return wifitest::IsListening(p.code.port); }));
      p.app.CancelHandShake();
      EXPECT_EQ(p.Finish(), RESULT_CANCELLED);
    } else {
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
  ASSERT_TRUE(wifitest::WaitFor(
      [&] { return (silent = wifitest::ConnectTo(p.code.address, p.code.port)).Valid(); }));
  ASSERT_TRUE(wifitest::WaitFor([&] { return p.transport->waitingConnections.load() == 1; }))
      << "the connection was never accepted";
  p.app.CancelHandShake();
  EXPECT_EQ(p.Finish(), RESULT_CANCELLED);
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
  InTestPhone phone(p.code, {Announcement(kLoopbackNumber, 43, "silent"), nullptr, true, {}, {}});
  ASSERT_EQ(p.ConnectAndFinish(), RESULT_OK);
  auto certificates = std::async(std::launch::async, [&] { return p.app.GetCertificate(); });
  ASSERT_TRUE(wifitest::WaitFor([&] { return phone.gotCommand.load(); }));
  p.app.CancelHandShake();
  ASSERT_EQ(certificates.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(certificates.get(), RESULT_INVALID_DATA);
  phone.Join();
  EXPECT_TRUE(phone.linkEnded);
}

}  // namespace
