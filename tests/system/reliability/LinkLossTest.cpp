// SPDX-License-Identifier: LGPL-2.1-or-later
// The paired link lost: how the transport tells a gone link from a quiet one, the silence
// bound of a receive, the watch on the GUI main loop, and the dialogs of a request whose
// client or phone went away, which close by themselves and let the card go.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "ServiceFixture.h"

namespace {

// A connected TCP pair on loopback: {ours, peer's}.
std::pair<int, int> TcpPair() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener);
    return {-1, -1};
  }
  const int ours = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(ours, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(ours);
    ::close(listener);
    return {-1, -1};
  }
  const int peer = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  return {ours, peer};
}

void ResetClose(int fd) {
  linger abort{1, 0};  // close with a reset, as a vanished phone's kernel answers
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
  ::close(fd);
}

// A transport over our end of a TCP pair; the test plays the phone on the other end.
struct TcpLink {
  TcpLink() {
    const auto fds = TcpPair();
    peer = fds.second;
    if (fds.first >= 0) link = new FdTransport(fds.first);
  }
  ~TcpLink() {
    if (link) link->Destroy();
    if (peer >= 0) ::close(peer);
  }
  void PeerSends(const std::string& bytes) { ::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  void PeerCloses() {
    ::close(peer);
    peer = -1;
  }
  void PeerResets() {
    ResetClose(peer);
    peer = -1;
  }
  CInterface* link = nullptr;
  int peer = -1;
};

enum class PeerDoes { Nothing, SendsBytes, Closes, Resets, SendsThenCloses };

void Apply(TcpLink& t, PeerDoes what) {
  switch (what) {
    case PeerDoes::Nothing:
      break;
    case PeerDoes::SendsBytes:
      t.PeerSends("late");
      break;
    case PeerDoes::Closes:
      t.PeerCloses();
      break;
    case PeerDoes::Resets:
      t.PeerResets();
      break;
    case PeerDoes::SendsThenCloses:
      t.PeerSends("late");
      t.PeerCloses();
      break;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the segments arrive
}

int Option(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof(value);
  ::getsockopt(fd, level, name, &value, &length);
  return value;
}

// True when a message dialog is on screen.
bool DialogMapped() {
  for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
    auto* dialog = dynamic_cast<Gtk::MessageDialog*>(window);
    if (dialog && dialog->get_mapped()) return true;
  }
  return false;
}

bool CloseMappedDialog() {
  for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
    auto* dialog = dynamic_cast<Gtk::MessageDialog*>(window);
    if (dialog && dialog->get_mapped()) {
      dialog->response(Gtk::RESPONSE_CANCEL);
      return true;
    }
  }
  return false;
}

const std::vector<uint8_t> kData = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48};

}  // namespace

TEST(PhoneLink, TellsAGoneLinkFromAQuietOne) {
  const struct {
    const char* name;
    PeerDoes peer;
    bool gone;
  } cases[] = {
      {"quiet", PeerDoes::Nothing, false},
      {"bytes nobody asked for", PeerDoes::SendsBytes, false},
      {"closed by the phone", PeerDoes::Closes, true},
      {"reset", PeerDoes::Resets, true},
      {"bytes, then closed", PeerDoes::SendsThenCloses, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpLink t;
    ASSERT_NE(t.link, nullptr);
    Apply(t, c.peer);
    EXPECT_EQ(t.link->LinkGone(), c.gone);
    if (c.peer == PeerDoes::SendsBytes) {
      // Looking never takes the bytes away from the exchange that reads them.
      uint8_t got[4] = {};
      ASSERT_EQ(t.link->Receive(got, 4), RESULT_OK);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 4), "late");
    }
  }
  TcpLink marked;
  ASSERT_NE(marked.link, nullptr);
  marked.link->lost = true;  // a request found it broken
  EXPECT_TRUE(marked.link->LinkGone());
}

TEST(PhoneLink, KeepAliveAndSendBoundOnThePairedSocket) {
  TcpLink t;
  ASSERT_NE(t.link, nullptr);
  CApp app;
  app.pInterface = t.link;
  app.WatchLink([] {});
  const int fd = t.link->connSocket;
  EXPECT_EQ(Option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(Option(fd, IPPROTO_TCP, TCP_KEEPIDLE), int(app.keepAliveIdleSeconds));
  EXPECT_EQ(Option(fd, IPPROTO_TCP, TCP_KEEPINTVL), int(app.keepAliveIntervalSeconds));
  EXPECT_EQ(Option(fd, IPPROTO_TCP, TCP_KEEPCNT), int(app.keepAliveProbes));
  // A dead WiFi is given up within about 30 s, idle or with data unacknowledged.
  EXPECT_LE(Option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 30000);
  EXPECT_LE(app.keepAliveIdleSeconds + app.keepAliveIntervalSeconds * app.keepAliveProbes, 30u);
  timeval bound{};
  socklen_t length = sizeof(bound);
  ::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, &length);
  EXPECT_GT(bound.tv_sec * 1000 + bound.tv_usec / 1000, 0);
  EXPECT_EQ(t.link->silenceLimitMs.load(), app.phoneSilenceMs);
  EXPECT_LE(app.phoneSilenceMs, 60000u);
  app.linkWatch.Stop();
  app.pInterface = nullptr;  // the link's owner is the test
}

TEST(PhoneLink, SilenceBeyondTheBoundEndsAReceive) {
  const struct {
    const char* name;
    int pieces;     // the 8 bytes arrive in this many pieces...
    int gapMs;      // ...this far apart
    bool whole;
  } cases[] = {
      // Gaps shorter than the bound, though longer than it in all: the phone is alive.
      {"talking", 4, 150, true},
      {"silent", 0, 0, false},
      {"silent after a first piece", 1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpLink t;
    ASSERT_NE(t.link, nullptr);
    t.link->silenceLimitMs = 400;
    std::thread phone([&] {
      for (int i = 0; i < c.pieces; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.gapMs));
        t.PeerSends(std::string(8 / (c.pieces == 1 ? 2 : c.pieces), 'x'));
      }
    });
    uint8_t buf[8];
    auto receive = std::async(std::launch::async, [&] { return t.link->Receive(buf, 8); });
    ASSERT_EQ(receive.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "a receive from a silent phone never ended";
    EXPECT_EQ(receive.get(), c.whole ? RESULT_OK : RESULT_INVALID_DATA);
    EXPECT_EQ(t.link->lost.load(), !c.whole);
    phone.join();
  }
}

TEST(PhoneLinkWatch, NoticesTheLossOnTheMainLoop) {
  DialogDriver gui;
  const struct {
    const char* name;
    PeerDoes peer;
    bool duringRequest;  // happens while a request uses the link, noticed once it ends
    bool lost;
  } cases[] = {
      {"closed while idle", PeerDoes::Closes, false, true},
      {"reset while idle", PeerDoes::Resets, false, true},
      {"bytes while idle, then closed", PeerDoes::SendsThenCloses, false, true},
      {"closed during a request", PeerDoes::Closes, true, true},
      {"bytes while idle", PeerDoes::SendsBytes, false, false},
      {"quiet", PeerDoes::Nothing, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpLink t;
    ASSERT_NE(t.link, nullptr);
    PhoneLinkWatch watch;
    int lost = 0;
    watch.Start(*t.link, [&] { ++lost; });
    gui.Pump(50);
    if (c.duringRequest) {
      watch.Begin();
      Apply(t, c.peer);
      gui.Pump(300);
      EXPECT_EQ(lost, 0) << "noticed under a request that reads the link itself";
      watch.End();
    } else {
      Apply(t, c.peer);
    }
    if (c.lost) {
      EXPECT_TRUE(gui.RunUntil([&] { return lost > 0; }, 10000));
      gui.Pump(200);
      EXPECT_EQ(lost, 1);
      EXPECT_FALSE(watch.Watching());
    } else {
      gui.Pump(1500);  // more than one look at a link with bytes nobody asked for
      EXPECT_EQ(lost, 0);
      EXPECT_TRUE(watch.Watching());
    }
    watch.Stop();
  }
}

TEST_F(ServiceTest, ADialogWhoseRequestEndedClosesByItself) {
  PairWithCertificates(0);
  enum class Gone { Client, Phone };
  const struct {
    const char* name;
    uint32_t pinMode;
    bool confirmation;  // the phone asks for the confirmation (else the PIN dialog is up)
    Gone gone;
  } cases[] = {
      {"client gone at the PIN dialog", 0, false, Gone::Client},
      {"client gone at the confirmation", PIN_FROM_CLIENT, true, Gone::Client},
      // Last: the phone's link is gone afterwards.
      {"phone gone at the confirmation", PIN_FROM_CLIENT, true, Gone::Phone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> dialogUp{false};
    std::atomic<bool> clientGone{false};
    phone->Run([&](FakePhone& p) {
      std::vector<uint8_t> m;
      if (!p.Receive(m)) return;
      p.Send({STATUS_READY, STATUS_PIN_REQUIRED});
      if (c.confirmation) {
        if (!p.Receive(m)) return;  // the PIN
        p.Send({STATUS_CONFIRM_REQUIRED});
      }
      if (c.gone == Gone::Phone) {
        while (!dialogUp) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        p.CloseLink();
        return;
      }
      p.Receive(m);  // what the PC says once its dialog has closed
    });
    std::thread client([&] {
      LocalLinkClient link;
      if (!link.Open() ||
          !link.SendRequest(CMD_SIGN, c.pinMode, Utf16("CertFirmaDigital"), kData)) {
        return;
      }
      uint32_t word = 0;
      if (c.pinMode == PIN_FROM_CLIENT) {
        if (!link.ReadWord(word) || !link.SendPin("1234") || !link.ReadWord(word)) return;
      }
      if (c.gone == Gone::Client) {
        while (!dialogUp) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        link.Close();  // the application was killed
        clientGone = true;
        return;
      }
      std::vector<uint8_t> body;
      link.ReadFinalReply(word, body, 20000);
      clientGone = true;
    });
    // Nobody answers: the dialog must go by itself. (Looked at on every tick: the dialog runs
    // a loop of its own inside this one.)
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    bool closedByTest = false;
    const bool ended = gui.RunUntil(
        [&] { return dialogUp && clientGone && !DialogMapped(); }, 20000,
        [&] {
          if (DialogMapped()) dialogUp = true;
          // Past the bound the test closes it, so that a failure ends instead of hanging.
          if (dialogUp && std::chrono::steady_clock::now() > giveUp && CloseMappedDialog()) {
            closedByTest = true;
          }
        });
    EXPECT_TRUE(dialogUp) << "no dialog came up";
    EXPECT_TRUE(ended && !closedByTest) << "the dialog stayed on screen after its request ended";
    dialogUp = true;  // the ends go now in any case
    client.join();
    phone->Join();
    // The card lock is free again: the request is not held.
    ASSERT_TRUE(TakeCardLockWithin(std::chrono::seconds(10)));
    hMutex.unlock();
    EXPECT_NE(LastResult(), RESULT_OK);
    if (c.gone == Gone::Client) {
      // The phone is told that no answer will come: no signature without consent.
      const auto got = phone->Received();
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.back(), FakePhone::Words({RESULT_CANCELLED}));
    }
    EXPECT_EQ(gui.Unanswered(), 0u);
  }
}
