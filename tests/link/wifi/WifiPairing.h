// SPDX-License-Identifier: LGPL-2.1-or-later
// One WiFi pairing under test: a core, its WiFi transport after Init, the code the phone
// reads from the QR text, and Connect run on a worker as the wizard does.
#pragma once
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>

#include "CApp.h"
#include "CWifiInterface.h"
#include "ResultCodes.h"
#include "UniqueFd.h"
#include "WifiPhone.h"

namespace wifitest {

struct Pairing {
  CApp app;
  CWifiInterface* transport = nullptr;  // owned by app
  PairingCode code;
  // The text the QR code shows, copied at Init: the transport's own copy belongs to the
  // thread that runs Connect (which wipes it when pairing ends).
  std::string qrText;
  uint32_t initResult = 0;
  // The 260-byte description buffer sits inside a larger one whose tail must stay untouched.
  char info[300];
  std::future<uint32_t> connect;

  // Creates the transport with the saved port and runs Init; false when Init failed.
  bool Start(uint16_t savedPort = 0) {
    std::memset(info, 0x55, sizeof(info));
    std::memset(info, 0, 260);
    transport = new CWifiInterface(&app, savedPort);
    app.pInterface = transport;
    initResult = transport->Init();
    if (initResult != tolvane::RESULT_OK) return false;
    qrText = transport->qrText;
    code = DecodePairingCode(qrText);
    return code.valid;
  }

  // A Connect still running when the test ends (a failed assertion) is unblocked here.
  ~Pairing() {
    if (connect.valid()) Finish();
  }

  void ConnectAsync() {
    connect = std::async(std::launch::async, [this] { return app.Connect(info); });
  }

  // Connect's result; a Connect that does not come back is a failure, and the sockets are
  // shut down so that the run goes on.
  uint32_t Finish() {
    if (connect.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "Connect is still blocked";
      if (int l = transport->listenSocket.load()) ::shutdown(l, SHUT_RDWR);
      transport->Cancel();
    }
    return connect.get();
  }

  uint32_t ConnectAndFinish() {
    ConnectAsync();
    return Finish();
  }

  bool TailUntouched() const {
    for (size_t i = 260; i < sizeof(info); ++i)
      if (info[i] != 0x55) return false;
    return true;
  }
};

// A port that the system found free on 127.0.0.1, held there (bound with SO_REUSEADDR, not
// listening) so that nothing but the in-test phone, which binds with SO_REUSEADDR as well,
// can take it before the phone listens there.
class LoopbackPort {
 public:
  LoopbackPort() {
    const int reuse = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (!fd_.Valid() || ::setsockopt(fd_.Get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) != 0 ||
        ::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
  }
  uint16_t port = 0;

 private:
  tolvane::UniqueFd fd_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
};

// A pairing at a port that is free on 127.0.0.1 too, where an in-test phone that announces
// 127.0.0.1 listens for the connection back (a port the system picked on the LAN address
// alone may be taken on loopback). `held` keeps the loopback side for the phone.
inline std::unique_ptr<Pairing> StartAtALoopbackFreePort(std::unique_ptr<LoopbackPort>& held) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    held = std::make_unique<LoopbackPort>();
    auto p = std::make_unique<Pairing>();
    // The same number may be in use on the LAN address: then try the next one.
    if (held->port != 0 && p->Start(held->port) && p->code.port == held->port) return p;
  }
  return nullptr;
}

}  // namespace wifitest
