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
#include <cstdint>

class CInterface {
 public:
  CInterface(uint32_t transportType, uint16_t port) : transportType(transportType), port(port) {}

  virtual uint32_t Init() = 0;
  // Runs the transport's clean-up and deletes the object.
  virtual void Destroy() = 0;
  // Blocks until pairing ends; writes the phone's description into the caller's
  // zero-filled 260-byte buffer.
  virtual uint32_t Connect(char* deviceInfo) = 0;
  // Makes a blocked Connect return soon; only ever acts through the sockets.
  virtual void Cancel() = 0;
  virtual void Close() = 0;

  // One blocking send of all `len` bytes: 0, 13 when fewer went, 0x80090030 unconnected.
  uint32_t Send(const uint8_t* data, uint32_t len);
  // Waits for exactly `len` bytes: 0, 13 when the connection ended first, 0x80090030 unconnected.
  uint32_t Receive(uint8_t* buf, uint32_t len);
  bool IsConnected() const { return connSocket != 0; }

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
