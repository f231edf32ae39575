// The transport to the phone app: one TCP connection, set up over WiFi or over USB.
// Socket fields use 0 for "no socket"; descriptor 0 is never used for a socket.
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
