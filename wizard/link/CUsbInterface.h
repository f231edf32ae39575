// Pairing over a USB cable: Android Debug Bridge forwards a local port to the phone app,
// then a P-256 key agreement keys the channel.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>

#include "CInterface.h"

class CApp;

class CUsbInterface final : public CInterface {
 public:
  CUsbInterface(CApp* app, uint16_t port);

  uint32_t Init() override;
  void Destroy() override;
  uint32_t Connect(char* deviceInfo) override;
  void Cancel() override;
  void Close() override;

  // Runs one command line through the shell; with `output` (1024 zero-filled bytes) its
  // standard output is kept (at most 1023 bytes). False when it could not be started.
  bool executeCommandLine(const char* commandLine, uint32_t* errorNumber, char* output);

  uint32_t GetSharedSecret(char* deviceInfo, uint32_t* peerVersion, uint8_t* key,
                           uint32_t* keyLength);

  // Asks the user to allow USB debugging on the phone; returns the dialog response
  // (-5 = OK). Defaults to the wizard's prompt; tests put their own answer here.
  std::function<int()> authorizationPrompt;

 private:
  ~CUsbInterface() = default;
  CApp* app;
};
