// Pairing over the local network: the PC listens, shows a QR code with its address, port
// and 16 random bytes; the phone announces itself and the PC connects back to it.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "CInterface.h"

class CApp;

class CWifiInterface final : public CInterface {
 public:
  CWifiInterface(CApp* app, uint16_t port);

  uint32_t Init() override;
  void Destroy() override;
  uint32_t Connect(char* deviceInfo) override;
  void Cancel() override;
  void Close() override;

  uint32_t ResolveLocalIP();
  uint32_t Bind();
  uint16_t GetPort() const { return port; }

  int listenSocket = 0;
  uint8_t localAddress[4] = {};

  // What Init showed: the QR text and the raster handed to the pairing picture.
  std::string qrText;
  std::vector<uint8_t> qrRaster;
  unsigned qrModules = 0;

 private:
  ~CWifiInterface() = default;
  CApp* app;
};
