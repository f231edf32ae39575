// SPDX-License-Identifier: LGPL-2.1-or-later
// Pairing over the local network: the PC listens, shows a QR code with its address, port
// and 16 random bytes; the phone announces itself and the PC connects back to it.
//
// Connect runs on the pairing worker while Cancel runs on the GUI thread. The socket
// fields Cancel looks at are atomics; a descriptor Cancel may shut down is published under
// `handOver` and only its owner (Connect or Close) closes it, after taking it back under the
// same lock, so Cancel never touches a closed or reused descriptor.
#pragma once
#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "CInterface.h"
#include "SecureChannel.h"

class PendingAnnouncements;

class CWifiInterface final : public CInterface {
 public:
  CWifiInterface(tolvane::SecureChannel* app, uint16_t port);

  uint32_t Init() override;
  void Destroy() override;
  uint32_t Connect(char* deviceInfo) override;
  void Cancel() override;
  void Close() override;

  uint32_t ResolveLocalIP();
  uint32_t Bind();
  uint16_t GetPort() const { return port; }

  // The listening socket while pairing waits for the phone; 0 once the phone's
  // announcement was read (and when none).
  std::atomic<int> listenSocket{0};
  // How many connections wait to deliver an announcement (while Connect listens).
  std::atomic<size_t> waitingConnections{0};
  // How often the wait for the phone looks at a cancel, at the longest.
  static constexpr int kCancelCheckMs = 100;
  // How many new connections are taken before the waiting ones are read again.
  static constexpr size_t kAcceptBatch = 8;
  uint8_t localAddress[4] = {};

  // What Init showed: the QR text and the raster handed to the pairing picture. Both spell
  // the pairing code (whose hash is the channel key): wiped as soon as pairing ends, on
  // the next Init and in Destroy. A wipe keeps their buffers, only zeroed and empty.
  std::string qrText;
  std::vector<uint8_t> qrRaster;
  unsigned qrModules = 0;
  void WipePairingCode();

 private:
  ~CWifiInterface() = default;

  uint32_t Pair(char* deviceInfo);
  uint32_t WaitForPhone(char* deviceInfo);
  uint32_t AcceptPending(int listener, PendingAnnouncements& pending);
  uint32_t ConnectBack(uint32_t phoneAddress);
  bool ConnectWithin(int fd, const sockaddr_in& to);
  void CloseListenSocket();
  void Publish(std::atomic<int>& field, int fd);
  void ShowQrCode();

  tolvane::SecureChannel* app;
  std::atomic<bool> cancelRequested{false};
  std::mutex handOver;
  std::atomic<int> backSocket{0};      // the connection back to the phone (connSocket's twin)
};
