// One WiFi pairing under test: a core, its WiFi transport after Init, the code the phone
// reads from the QR text, and Connect run on a worker as the wizard does.
#pragma once
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <future>

#include "CApp.h"
#include "CWifiInterface.h"
#include "ResultCodes.h"
#include "WifiPhone.h"

namespace wifitest {

struct Pairing {
  CApp app;
  CWifiInterface* transport = nullptr;  // owned by app
  PairingCode code;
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
    code = DecodePairingCode(transport->qrText);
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

}  // namespace wifitest
