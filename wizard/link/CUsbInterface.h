// SPDX-License-Identifier: LGPL-2.1-or-later
// Pairing over a USB cable: Android Debug Bridge forwards a local port to the phone app,
// then a P-256 key agreement keys the channel.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "AdbListing.h"
#include "CInterface.h"
#include "SecureBytes.h"
#include "SecureChannel.h"

class CUsbInterface final : public CInterface {
 public:
  CUsbInterface(tolvane::SecureChannel* app, uint16_t port);

  uint32_t Init() override;
  void Destroy() override;
  uint32_t Connect(char* deviceInfo) override;
  // Makes a running Connect end soon, wherever it waits: an adb command is killed and the
  // authorization prompt gives up (both 0x80090036), a receive fails (13).
  void Cancel() override;
  void Close() override;

  // Runs one of our own fixed command lines through the shell; with `output` (1024
  // zero-filled bytes) its standard output is kept (at most 1023 bytes). False when it
  // could not be started (errno in *errorNumber) or was stopped by Cancel (0x80090036).
  bool executeCommandLine(const char* commandLine, uint32_t* errorNumber, char* output);

  // Reads the phone's hello, copies its description into `deviceInfo` and agrees the
  // 32-byte key with the private scalar of the key file.
  uint32_t GetSharedSecret(char* deviceInfo, uint32_t* peerVersion, uint8_t* key,
                           uint32_t* keyLength);

  // Asks the user to allow USB debugging on the phone; returns the dialog response
  // (-5 = OK) and must give up promptly once *cancelled is true. Defaults to the wizard's
  // prompt (not OK when there is no pairing peer); tests put their own answer here.
  std::function<int(const std::atomic<bool>* cancelled)> authorizationPrompt;

  static constexpr int kResponseOk = -5;
  static constexpr int kResponseCancel = -6;
  static constexpr size_t kListingSize = 1024;
  static constexpr size_t kCommandLineSize = 520;
  // The long listing: only it tells a phone on a USB cable ("usb:") from the rest.
  static constexpr const char* kListDevices = "adb devices -l";

 private:
  ~CUsbInterface() = default;

  uint32_t Pair(char* deviceInfo);
  uint32_t WaitForAuthorizedDevice(char* listing);
  bool Settled(const UsbPhoneChoice& choice, uint32_t& rc);
  uint32_t CheckPhoneStillOnUsb();
  uint32_t CheckAdbServer();
  uint32_t ForwardPort();
  uint32_t ConnectToForward();
  uint32_t CheckForwardOwner();
  uint32_t ConfirmKey(const uint8_t* key, uint32_t keyLength);
  void StopAdbServer();
  void SetSocket(int fd);

  tolvane::SecureChannel* app;
  std::atomic<bool> cancelled{false};
  // Cancel (GUI thread) and the worker both touch connSocket.
  std::mutex socketMutex;
  // The serial of the one phone on USB that pairing uses; every command that addresses a
  // device names it.
  std::string serial;
  // The PC's private scalar, held only while Connect runs.
  tolvane::SecureBytes privateScalar;
};
