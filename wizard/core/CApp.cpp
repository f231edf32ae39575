// SPDX-License-Identifier: LGPL-2.1-or-later
#include "CApp.h"
#include "GuiPost.h"

#include <glibmm/main.h>
#include <openssl/crypto.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "CInterface.h"
#include "CUsbInterface.h"
#include "CWifiInterface.h"
#include "MessageCodes.h"
#include "ResultCodes.h"
#include "WizardSettings.h"

using namespace tolvane;

CApp* pApp = nullptr;

CApp::CApp() {
  // The service serves whichever core object is current.
  service::ServeCardFrom([]() -> service::CardOperations* { return pApp; });
}

CApp::~CApp() {
  linkWatch.Stop();
  // A transport still set here was never Reset; its Destroy releases it.
  if (pInterface) {
    pInterface->Destroy();
    pInterface = nullptr;
  }
  DeleteCertificates();
  OPENSSL_cleanse(sharedKey, sizeof(sharedKey));
  OPENSSL_cleanse(iv, sizeof(iv));
  if (hThread.joinable()) hThread.detach();
}

uint32_t CApp::Initialize() {
  pApp = this;
  return lastError;
}

uint32_t CApp::SetInterface(uint32_t kind) {
  try {
    const TransportPorts ports = CurrentTransportPorts();
    // A transport set before is dropped without its Destroy, as the wizard sets one per run.
    if (kind == INTERFACE_USB) {
      pInterface = new CUsbInterface(this, uint16_t(ports.usbPort));
    } else if (kind == INTERFACE_WIFI) {
      pInterface = new CWifiInterface(this, uint16_t(ports.wifiPort));
    }
    if (!pInterface) {
      lastError = RESULT_NOT_CONNECTED;
      return lastError;
    }
    lastError = pInterface->Init();
  } catch (...) {
    lastError = RESULT_FAIL;
  }
  return lastError;
}

uint32_t CApp::CancelHandShake() {
  try {
    if (pInterface) pInterface->Cancel();
  } catch (...) {
    return RESULT_FAIL;
  }
  return RESULT_OK;
}

uint32_t CApp::Connect(char* deviceInfo) {
  try {
    lastError = pInterface ? pInterface->Connect(deviceInfo) : RESULT_NOT_CONNECTED;
  } catch (...) {
    lastError = RESULT_FAIL;
  }
  return lastError;
}

bool CApp::IsConnected() const { return pInterface != nullptr && pInterface->IsConnected(); }

uint32_t CApp::CloseComm() {
  try {
    uint8_t command[4] = {uint8_t(CMD_CLOSE), 0, 0, 0};
    uint8_t* cipher = nullptr;
    uint32_t cipherLen = 0;
    lastError = Encrypt(command, sizeof(command), &cipher, &cipherLen);
    if (lastError == RESULT_OK) {
      std::vector<uint8_t> frame;
      if (cipherLen != 0) {
        frame.resize(4 + cipherLen);
        frame[0] = uint8_t(cipherLen);
        frame[1] = uint8_t(cipherLen >> 8);
        frame[2] = uint8_t(cipherLen >> 16);
        frame[3] = uint8_t(cipherLen >> 24);
        std::copy(cipher, cipher + cipherLen, frame.begin() + 4);
      } else {
        // No ciphertext: the close command goes as the status frame {4, 0xF8}.
        frame = {4, 0, 0, 0, uint8_t(CMD_CLOSE), 0, 0, 0};
      }
      lastError = SendData(frame.data(), uint32_t(frame.size()));
    }
    std::free(cipher);
    if (pInterface) pInterface->Close();
  } catch (...) {
    lastError = RESULT_FAIL;
  }
  return lastError;
}

void CApp::Reset() {
  try {
    linkWatch.Stop();  // the socket it watches is about to go
    // The service must be gone before its transport: some ways out of the wizard end the
    // run without StopThread (which returns at once when the service is not running).
    StopThread();
    if (pInterface) {
      CloseComm();
      std::this_thread::sleep_for(std::chrono::milliseconds(resetPauseMs));
      pInterface->Destroy();
      pInterface = nullptr;
    }
  } catch (...) {
    lastError = RESULT_FAIL;
  }
  // The IV is the key's first 16 bytes: it goes with the key.
  OPENSSL_cleanse(sharedKey, sizeof(sharedKey));
  OPENSSL_cleanse(iv, sizeof(iv));
}

void CApp::DeleteCertificates() {
  certCount = 0;
  certExportSize = 0;
  std::free(pCertData);
  pCertData = nullptr;
  certDataLength = 0;
}

void CApp::WatchLink(std::function<void()> onLost) {
  if (!pInterface || !pInterface->IsConnected()) return;
  pInterface->KeepAlive(keepAliveIdleSeconds, keepAliveIntervalSeconds, keepAliveProbes,
                        phoneSendBoundMs);
  pInterface->silenceLimitMs = phoneSilenceMs;
  linkWatch.Start(*pInterface, std::move(onLost));
}

void CApp::DropLink() {
  try {
    linkWatch.Stop();
    StopThread();
    if (pInterface) {
      // Told all the same, in case the phone was only frozen and reads it later; the send is
      // bounded, and nothing waits for the phone to read it.
      CloseComm();
      pInterface->Destroy();
      pInterface = nullptr;
    }
  } catch (...) {
    lastError = RESULT_FAIL;
  }
  OPENSSL_cleanse(sharedKey, sizeof(sharedKey));
  OPENSSL_cleanse(iv, sizeof(iv));
  DeleteCertificates();
}

void CApp::ReportListenerStopped() {
  PostToGui([this] {
    if (onListenerStopped) onListenerStopped();
  });
}
