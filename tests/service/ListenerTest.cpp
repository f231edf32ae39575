// SPDX-License-Identifier: LGPL-2.1-or-later
// The listener and the request workers: which rendezvous messages start a worker, the
// client path, owner-only sockets, one request at a time, and the end of the service.
#include <sys/stat.h>

#include <fstream>

#include "CardLock.h"
#include "ServiceFixture.h"
#include "SocketIo.h"

namespace {

constexpr uint32_t kMarker = 0x5EED;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

}  // namespace

TEST_F(ServiceTest, RendezvousMessagesThatStartNoWorker) {
  const std::string path = LocalLinkClient::FreshClientPath();
  const struct {
    const char* name;
    std::string bytes;  // sent as they are, zero bytes included
  } cases[] = {
      {"25 bytes", path},
      {"letters among the digits", "/tmp/0000000000abc0000000" + std::string(1, '\0')},
      {"outside /tmp", "/etc/" + path.substr(5) + std::string(1, '\0')},
      {"a relative walk", "/tmp/../../root/.bashrc00" + std::string(1, '\0')},
      {"no terminator", path + "9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastResult(kMarker);
    LocalLinkClient client(c.bytes.substr(0, c.bytes.find('\0')));
    ASSERT_TRUE(client.SendRendezvous(c.bytes.data(), c.bytes.size()));
    if (c.bytes.size() < kClientPathSize) ::shutdown(client.Fd() , SHUT_WR);
    client.CloseRendezvous();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(client.ConnectOnce());
    EXPECT_FALSE(Exists(client.Path()));
    EXPECT_EQ(LastResult(), kMarker) << "no worker, no trace";
  }
  // The service still serves.
  LocalLinkClient client;
  EXPECT_TRUE(client.Open());
}

TEST_F(ServiceTest, AClientPathThatExistsStaysInPlace) {
  const std::string path = LocalLinkClient::FreshClientPath();
  { std::ofstream(path) << "someone else's"; }
  SetLastResult(kMarker);
  LocalLinkClient client(path);
  ASSERT_TRUE(client.SendRendezvous());
  EXPECT_TRUE(client.WaitRendezvousClosed());
  EXPECT_FALSE(client.ConnectOnce());
  // The worker stores its result after it has let the rendezvous go.
  for (int i = 0; i < 200 && LastResult() == kMarker; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(LastResult(), RESULT_OK) << "a worker that got no connection stores 0";
  std::ifstream in(path);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "someone else's");
  ::unlink(path.c_str());
}

TEST_F(ServiceTest, ClientPathListensWhenTheRendezvousCloses) {
  EXPECT_EQ(ModeOf(kRendezvousSocketPath), 0600u) << "owner-only";
  for (int i = 0; i < 20; ++i) {
    LocalLinkClient client;
    ASSERT_TRUE(client.SendRendezvous());
    ASSERT_TRUE(client.WaitRendezvousClosed());
    EXPECT_EQ(ModeOf(client.Path()), 0600u) << "owner-only";
    ASSERT_TRUE(client.ConnectOnce()) << "attempt " << i << ": the first try connects";
    EXPECT_TRUE(PeerIsSameUser(client.Fd()));
    client.SendRequest(CMD_PROBE);
    EXPECT_TRUE(client.WaitClosed());
  }
  EXPECT_EQ(LastResult(), RESULT_OK);
}

TEST_F(ServiceTest, TwoClientsAtOnceAreServedOneAfterTheOther) {
  std::vector<std::string> order;  // what the phone saw, in order
  phone->Run([&](FakePhone& p) {
    for (int request = 0; request < 2; ++request) {
      std::vector<uint8_t> m;
      if (!p.Receive(m)) return;
      order.push_back(m == FakePhone::Words({CMD_LOGIN}) ? "login" : "?");
      p.Send({STATUS_READY});
      if (!p.Receive(m)) return;
      order.push_back(std::string(m.begin() + 4, m.end()));
      p.Send({STATUS_ACCEPTED});
    }
  });
  auto login = [](const char* pin, std::vector<uint32_t>& words) {
    LocalLinkClient client;
    uint32_t w = 0;
    if (!client.Open() || !client.SendRequest(CMD_LOGIN) || !client.ReadWord(w)) return;
    words.push_back(w);
    // Dawdle with the PIN: the other request must wait for the card lock meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (!client.SendPin(pin) || !client.ReadWord(w)) return;
    words.push_back(w);
    client.SendStatus(0);
    client.WaitClosed();
  };
  std::vector<uint32_t> a, b;
  ASSERT_TRUE(RunClient([&] {
    std::thread first([&] { login("1111", a); });
    std::thread second([&] { login("2222", b); });
    first.join();
    second.join();
  }));
  phone->Join();
  const std::vector<uint32_t> expected{STATUS_PIN_REQUIRED, STATUS_ACCEPTED};
  EXPECT_EQ(a, expected);
  EXPECT_EQ(b, expected);
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0], "login");
  EXPECT_EQ(order[2], "login");
  EXPECT_NE(order[1], order[3]);
  EXPECT_TRUE((order[1] == "1111" || order[1] == "2222") && (order[3] == "1111" || order[3] == "2222"))
      << "each login's PIN follows its own command";
}

// The service ends while a request waits: StopThread returns, nothing crashes, the
// transport stays usable for Reset.
TEST_F(ServiceTest, StopWhileARequestWaits) {
  enum Wait { ClientPin, PinDialog, PhoneVerdict };
  for (Wait wait : {ClientPin, PinDialog, PhoneVerdict}) {
    SCOPED_TRACE(int(wait));
    ASSERT_EQ(app.StartThread(), RESULT_OK);
    std::atomic<bool> waiting{false};
    phone->Run([&](FakePhone& p) {
      std::vector<uint8_t> m;
      if (!p.Receive(m)) return;
      p.Send({STATUS_READY, STATUS_PIN_REQUIRED});
      if (wait == PinDialog) return;
      if (wait == ClientPin) {
        p.Receive(m);  // the abort, once the client's side is gone
        return;
      }
      p.Receive(m);  // the PIN; the verdict never comes
      waiting = true;
      p.Receive(m);
    });
    std::atomic<bool> clientDone{false};
    std::thread client([&] {
      LocalLinkClient c;
      uint32_t word = 0;
      const bool fromClient = wait != PinDialog;
      if (c.Open() && c.SendRequest(CMD_SIGN, fromClient ? PIN_FROM_CLIENT : 0,
                                    Utf16("CertFirmaDigital"), {1, 2, 3})) {
        if (fromClient && c.ReadWord(word)) {
          if (wait == ClientPin) waiting = true;
          if (wait == PhoneVerdict) c.SendPin("1234");
        }
        c.WaitClosed(15000);
      }
      clientDone = true;
    });
    // Once the request waits (for the PIN dialog: once it is on screen), the user leaves:
    // StopThread runs on the GUI thread, as from the wizard's exit question.
    bool stopped = false;
    auto reached = [&] {
      if (wait != PinDialog) return waiting.load();
      for (Gtk::Window* w : Gtk::Window::list_toplevels())
        if (dynamic_cast<Gtk::MessageDialog*>(w) && w->get_mapped()) return true;
      return false;
    };
    EXPECT_TRUE(gui.RunUntil([&] { return stopped && clientDone; }, 30000, [&] {
      if (!stopped && reached()) {
        app.StopThread();
        stopped = true;
      }
    })) << "StopThread came back and the client's connection ended";
    client.join();
    bool dialogLeft = false;
    gui.RunUntil([] { return false; }, 200, [&] {
      dialogLeft = false;
      for (Gtk::Window* w : Gtk::Window::list_toplevels())
        if (dynamic_cast<Gtk::MessageDialog*>(w) && w->get_visible()) dialogLeft = true;
    });
    EXPECT_FALSE(dialogLeft) << "a dialog on screen is closed";
    EXPECT_FALSE(Exists(kRendezvousSocketPath));
    EXPECT_TRUE(app.IsInterfaceSet());
    EXPECT_TRUE(KeyPinIsZero());
    if (wait == PhoneVerdict) {
      // The link was shut down under the blocked request; reconnect the phone.
      phone->Join();
      app.pInterface->Destroy();
      app.pInterface = nullptr;
      phone = std::make_unique<FakePhone>(app);
    } else {
      phone->Join();
    }
  }
}

TEST(ServiceLifecycle, StopThreadBeforeAndAfterStartThread) {
  CApp app;
  app.StopThread();  // nothing started: nothing to do
  EXPECT_FALSE(app.hThread.joinable());
  ASSERT_EQ(app.StartThread(), RESULT_OK);
  EXPECT_EQ(pApp, &app);
  EXPECT_TRUE(Exists(kRendezvousSocketPath));
  {
    LocalLinkClient client;
    EXPECT_TRUE(client.Open()) << "serving as soon as StartThread returns";
  }
  app.StopThread();
  EXPECT_FALSE(Exists(kRendezvousSocketPath)) << "the listener removed its socket";
  EXPECT_FALSE(app.hThread.joinable());
  EXPECT_LT(LocalLinkClient::ConnectTo(kRendezvousSocketPath), 0);
  app.StopThread();  // already ended: returns at once
  ASSERT_EQ(app.StartThread(), RESULT_OK) << "the service can start again";
  EXPECT_TRUE(Exists(kRendezvousSocketPath));
  app.StopThread();
  EXPECT_FALSE(Exists(kRendezvousSocketPath));

  // A way out of the wizard that skips StopThread: Reset ends the service first.
  ASSERT_EQ(app.StartThread(), RESULT_OK);
  app.Reset();
  EXPECT_FALSE(Exists(kRendezvousSocketPath));
  EXPECT_FALSE(app.hThread.joinable());
}
