// Pairing over the local network: the PC listens, shows a QR code with its address, port
// and 16 random bytes; the phone announces itself and the PC connects back to it.
//
// Connect runs on the pairing worker while Cancel runs on the GUI thread. The socket
// fields Cancel looks at are atomics; a descriptor Cancel may shut down is published under
// `handOver` and only its owner (Connect or Close) closes it, after taking it back under the
// same lock, so Cancel never touches a closed or reused descriptor.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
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

  // The listening socket while pairing waits for the phone; 0 once a connection was
  // accepted (and when none).
  std::atomic<int> listenSocket{0};
  uint8_t localAddress[4] = {};

  // What Init showed: the QR text and the raster handed to the pairing picture.
  std::string qrText;
  std::vector<uint8_t> qrRaster;
  unsigned qrModules = 0;

 private:
  ~CWifiInterface() = default;

  uint32_t AcceptPhone(int& accepted);
  uint32_t ReadAnnouncement(int accepted, std::vector<uint8_t>& frame);
  uint32_t ConnectBack(uint32_t phoneAddress);
  void CloseListenSocket();
  void Publish(std::atomic<int>& field, int fd);
  void ShowQrCode();

  CApp* app;
  std::atomic<bool> cancelRequested{false};
  std::mutex handOver;
  std::atomic<int> acceptedSocket{0};  // the phone's connection while its announcement is read
  std::atomic<int> backSocket{0};      // the connection back to the phone (connSocket's twin)
};
