// SPDX-License-Identifier: LGPL-2.1-or-later
// The transport to the phone app: one TCP connection, set up over WiFi or over USB.
//
// "No socket" has two spellings here. The transports' socket fields (`connSocket`, the WiFi
// transport's listen, accepted and back fields) hold 0 for none, as the rest of the wizard
// tests them; a descriptor held by `tolvane::UniqueFd`, and what a failed socket call
// returns, is -1 for none. They meet only at these boundaries: sockets come from
// NewTcpSocket, which never hands out descriptor 0, so a field never holds a real socket 0;
// a -1 is checked before anything is stored in a field, and a field is closed by code that
// knows its 0 (CloseSocketField, the WiFi transport's guard), never through a UniqueFd.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

// The caller's buffer for the phone's description that Connect fills: always zero-terminated,
// so a description holds one byte less.
constexpr size_t kDeviceInfoSize = 260;
constexpr size_t kMaxDeviceDescription = kDeviceInfoSize - 1;

class CInterface {
 public:
  CInterface(uint32_t transportType, uint16_t port) : transportType(transportType), port(port) {}

  virtual uint32_t Init() = 0;
  // Runs the transport's clean-up and deletes the object.
  virtual void Destroy() = 0;
  // Blocks until pairing ends; writes the phone's description into the caller's
  // zero-filled buffer of kDeviceInfoSize bytes.
  virtual uint32_t Connect(char* deviceInfo) = 0;
  // Makes a blocked Connect return soon; only ever acts through the sockets.
  virtual void Cancel() = 0;
  virtual void Close() = 0;

  // One blocking send of all `len` bytes: 0, 13 when fewer went, 0x80090030 unconnected.
  uint32_t Send(const uint8_t* data, uint32_t len);
  // Waits for exactly `len` bytes: 0, 13 when the connection ended first (or, with a silence
  // limit set, when the phone sent nothing for that long), 0x80090030 unconnected.
  uint32_t Receive(uint8_t* buf, uint32_t len);
  bool IsConnected() const { return connSocket != 0; }

  // Watching the paired link (GUI thread, once pairing succeeded): TCP keepalive with short
  // timers, so that a link whose packets are lost fails by itself, and a bound on every send.
  // Silence limits of receives and the lost mark below are read by the thread of the exchange.
  void KeepAlive(unsigned idleSeconds, unsigned intervalSeconds, unsigned probes,
                 unsigned sendBoundMs);
  // The longest a receive waits for the phone's next byte (0: no limit, as while pairing, when
  // the phone waits for the user to hold the card before it answers).
  std::atomic<unsigned> silenceLimitMs{0};
  // Set when a transfer found the link broken, closed or silent beyond the limit.
  std::atomic<bool> lost{false};
  // GUI thread, while no exchange uses the link: true when it is gone (marked lost, reset,
  // timed out by keepalive, or closed by the phone).
  bool LinkGone() const;

  uint32_t transportType;
  uint16_t port;
  int connSocket = 0;

 protected:
  // Destroy deletes; nobody else does.
  ~CInterface() = default;
};

// Closes a transport socket field (0 = none) and sets it to 0.
void CloseSocketField(int& fd);

// A new IPv4 TCP socket whose descriptor is never 0 (0 means "none" in the transports,
// and a process started without standard input would otherwise get it). -1 on failure,
// with errno set.
int NewTcpSocket();
