// SPDX-License-Identifier: LGPL-2.1-or-later
#include "CUsbInterface.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "AdbListing.h"
#include "AdbServerOwner.h"
#include "ByteReader.h"
#include "EcdhKeySetting.h"
#include "FrameLimits.h"
#include "FrameReader.h"
#include "KeyAgreement.h"
#include "PairingPeer.h"
#include "ResultCodes.h"
#include "ShellCommand.h"
#include "TcpSocketTable.h"
#include "Timeouts.h"
#include "UsbHello.h"

using namespace tolvane;

namespace {

uint32_t SystemError() { return errno ? uint32_t(errno) : RESULT_FAIL; }

}  // namespace

CUsbInterface::CUsbInterface(SecureChannel* app, uint16_t port) : CInterface(241, port), app(app) {
  authorizationPrompt = [](const std::atomic<bool>* cancelled) {
    PairingPeer* peer = CurrentPairingPeer();
    return peer ? peer->AskUsbAuthorization(cancelled) : kResponseCancel;
  };
}

uint32_t CUsbInterface::Init() {
  try {
    if (PairingPeer* peer = CurrentPairingPeer()) peer->ShowCablePicture();
    return RESULT_OK;
  } catch (...) {
    return RESULT_FAIL;
  }
}

void CUsbInterface::Destroy() {
  try {
    StopAdbServer();
    Close();
  } catch (...) {
  }
  delete this;
}

uint32_t CUsbInterface::Connect(char* deviceInfo) {
  uint32_t rc;
  try {
    rc = Pair(deviceInfo);
  } catch (...) {
    rc = RESULT_FAIL;
  }
  privateScalar = SecureBytes();
  if (rc != RESULT_OK) Close();
  return rc;
}

void CUsbInterface::Cancel() {
  std::lock_guard<std::mutex> lock(socketMutex);
  // The flag first: a worker that has not reached its receive yet sees it after connect.
  cancelled = true;
  if (connSocket != 0) ::shutdown(connSocket, SHUT_RDWR);
}

void CUsbInterface::Close() {
  std::lock_guard<std::mutex> lock(socketMutex);
  CloseSocketField(connSocket);
}

void CUsbInterface::SetSocket(int fd) {
  std::lock_guard<std::mutex> lock(socketMutex);
  connSocket = fd;
}

bool CUsbInterface::executeCommandLine(const char* commandLine, uint32_t* errorNumber,
                                       char* output) {
  int error = 0;
  const ShellOutcome outcome =
      RunShellCommand(commandLine, output, output ? kListingSize : 0, &cancelled, -1, &error);
  if (outcome == ShellOutcome::Finished) return true;
  const uint32_t code = outcome == ShellOutcome::NotStarted
                            ? (error ? uint32_t(error) : RESULT_FAIL)
                            : RESULT_CANCELLED;
  if (errorNumber) *errorNumber = code;
  return false;
}

void CUsbInterface::StopAdbServer() {
  // Another user's server is not ours to stop (nor was it used).
  if (CurrentAdbServerOwner() == AdbServerOwner::Foreign) return;
  int error = 0;
  RunShellCommand("adb kill-server", nullptr, 0, nullptr, kAdbKillServerMs, &error);
}

uint32_t CUsbInterface::CheckAdbServer() {
  return CurrentAdbServerOwner() == AdbServerOwner::Foreign ? RESULT_ADB_SERVER_FOREIGN
                                                            : RESULT_OK;
}

uint32_t CUsbInterface::ForwardPort() {
  // Only the checked serial (letters, digits, '.', '_', '-') and the numeric port reach
  // the shell.
  if (!IsUsableUsbSerial(serial)) return RESULT_ADB_NO_USB_PHONE;
  char forward[kCommandLineSize];
  std::snprintf(forward, sizeof(forward), "adb -s %s forward tcp:%u tcp:%u", serial.c_str(),
                unsigned(port), unsigned(port));
  int error = 0;
  int status = -1;
  const ShellOutcome outcome =
      RunShellCommand(forward, nullptr, 0, &cancelled, -1, &error, &status);
  if (outcome == ShellOutcome::NotStarted) return error ? uint32_t(error) : RESULT_FAIL;
  if (outcome != ShellOutcome::Finished) return RESULT_CANCELLED;
  // Refused (several phones, the port in use): whatever listens there is not the phone.
  if (status != 0) {
    StopAdbServer();
    return RESULT_ADB_FORWARD_FAILED;
  }
  return RESULT_OK;
}

uint32_t CUsbInterface::CheckForwardOwner() {
  // The socket our connection reached must be one of our user's (the adb server's
  // forward, or in tests the simulated phone): anyone else could play the phone and would
  // learn every PIN.
  uid_t owner = 0;
  if (!PeerSocketOwner(connSocket, ReadTcpTables(), owner) || owner != ::getuid()) {
    // A Cancel that shut the socket down meanwhile leaves no peer to name: refused all the
    // same, as the cancelled transfer it stands for (13).
    return cancelled ? RESULT_INVALID_DATA : RESULT_USB_PORT_FOREIGN;
  }
  return RESULT_OK;
}

// The pairing steps; Connect closes the socket on every failure.
uint32_t CUsbInterface::Pair(char* deviceInfo) {
  if (cancelled) return RESULT_CANCELLED;
  // The key file first: a pairing that cannot succeed should not ask anything of the user.
  uint32_t rc = ReadEcdhPrivateKey(privateScalar);
  if (rc != RESULT_OK) return rc;

  const int fd = NewTcpSocket();
  if (fd < 0) return SystemError();
  SetSocket(fd);

  // Before any adb command, and again once the server runs: only our own user's server.
  rc = CheckAdbServer();
  if (rc != RESULT_OK) return rc;
  uint32_t error = 0;
  if (!executeCommandLine("adb start-server", &error, nullptr)) return error;
  rc = CheckAdbServer();
  if (rc != RESULT_OK) return rc;
  char listing[kListingSize] = {};
  if (!executeCommandLine(kListDevices, &error, listing)) return error;
  rc = WaitForAuthorizedDevice(listing);
  if (rc != RESULT_OK) return rc;

  rc = ForwardPort();
  if (rc != RESULT_OK) return rc;
  rc = ConnectToForward();
  if (rc != RESULT_OK) return rc;
  rc = CheckForwardOwner();
  if (rc != RESULT_OK) return rc;
  rc = CheckPhoneStillOnUsb();
  if (rc != RESULT_OK) return rc;

  SecureBytes key(kEcdhKeySize);
  uint32_t keyLength = uint32_t(key.Size());
  uint32_t peerVersion = 0;
  rc = GetSharedSecret(deviceInfo, &peerVersion, key.Data(), &keyLength);
  if (rc != RESULT_OK) return rc;
  if (peerVersion <= kLastRefusedPeerVersion) return RESULT_VERSION_MISMATCH;
  if (!app) return RESULT_FAIL;
  app->SetSharedKey(key.Data(), keyLength);
  return ConfirmKey(key.Data(), keyLength);
}

// False while the phone waits for the user's permission; else `rc` says how pairing goes on.
bool CUsbInterface::Settled(const UsbPhoneChoice& choice, uint32_t& rc) {
  switch (choice.kind) {
    case AdbChoice::Ready:
      serial = choice.serial;
      rc = RESULT_OK;
      return true;
    case AdbChoice::NoDevice:
      rc = RESULT_NO_DEVICE;
      return true;
    case AdbChoice::NoUsbDevice:
      rc = RESULT_ADB_NO_USB_PHONE;
      return true;
    case AdbChoice::SeveralUsb:
      rc = RESULT_ADB_SEVERAL_USB_PHONES;
      return true;
    case AdbChoice::Unauthorized:
      break;
  }
  return false;
}

uint32_t CUsbInterface::WaitForAuthorizedDevice(char* listing) {
  uint32_t rc = RESULT_OK;
  if (Settled(ChooseUsbPhone(listing), rc)) return rc;
  // Ask until the phone allows debugging or the user gives up; a second phone on the
  // cable meanwhile ends it, as at the first look.
  for (;;) {
    const int answer = authorizationPrompt ? authorizationPrompt(&cancelled) : kResponseCancel;
    if (answer != kResponseOk || cancelled) return RESULT_CANCELLED;
    uint32_t error = 0;
    std::memset(listing, 0, kListingSize);
    if (!executeCommandLine(kListDevices, &error, listing)) return error;
    const UsbPhoneChoice choice = ChooseUsbPhone(listing);
    if (choice.kind == AdbChoice::Ready || choice.kind == AdbChoice::SeveralUsb) {
      Settled(choice, rc);
      return rc;
    }
  }
}

uint32_t CUsbInterface::CheckPhoneStillOnUsb() {
  // The last look before the phone's first byte: still our own server, and the phone we
  // forwarded to is still one on the cable (not replaced by a device someone else had
  // listed under its name).
  uint32_t rc = CheckAdbServer();
  if (rc != RESULT_OK) return rc;
  char listing[kListingSize] = {};
  uint32_t error = 0;
  if (!executeCommandLine(kListDevices, &error, listing)) return error;
  if (cancelled) return RESULT_CANCELLED;
  rc = CheckAdbServer();
  if (rc != RESULT_OK) return rc;
  return ListsReadyUsbPhone(listing, serial) ? RESULT_OK : RESULT_ADB_USB_PHONE_GONE;
}

uint32_t CUsbInterface::ConnectToForward() {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(connSocket, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0) {
    const uint32_t error = SystemError();
    StopAdbServer();
    return error;
  }
  // A Cancel that came before the connection could not shut it down; it is seen here.
  return cancelled ? RESULT_CANCELLED : RESULT_OK;
}

uint32_t CUsbInterface::ConfirmKey(const uint8_t* key, uint32_t keyLength) {
  uint8_t confirmation[kEcdhKeySize];
  if (!Sha256Digest(key, keyLength, confirmation)) return RESULT_FAIL;
  uint32_t rc = Send(confirmation, sizeof(confirmation));
  if (rc != RESULT_OK) return rc;
  uint8_t verdict[8] = {};
  rc = Receive(verdict, sizeof(verdict));
  if (rc != RESULT_OK) return rc;
  // Only byte 4 counts: 0 accepts; anything else is the phone's refusal, sign-extended.
  return uint32_t(int32_t(int8_t(verdict[4])));
}

uint32_t CUsbInterface::GetSharedSecret(char* deviceInfo, uint32_t* peerVersion, uint8_t* key,
                                        uint32_t* keyLength) {
  try {
    // Taken over here, so that the scalar is wiped as soon as the agreement is done.
    SecureBytes scalar = std::move(privateScalar);
    privateScalar = SecureBytes();
    if (scalar.Size() != kEcdhScalarSize) {
      const uint32_t rc = ReadEcdhPrivateKey(scalar);
      if (rc != RESULT_OK) return rc;
    }
    uint32_t rc = RESULT_OK;
    const ReceiveExactly receive = [this, &rc](void* buf, size_t n) {
      rc = Receive(static_cast<uint8_t*>(buf), uint32_t(n));
      return rc == RESULT_OK;
    };
    std::vector<uint8_t> payload;
    const FrameStatus status = ReceiveFrame(receive, kMaxUsbHello, LengthWord::LittleEndian,
                                            [](uint32_t n) { return n != 0; }, payload);
    if (status == FrameStatus::NoLength || status == FrameStatus::ShortBody) return rc;
    if (status != FrameStatus::Ok) return RESULT_INVALID_DATA;
    UsbHello hello;
    rc = ParseUsbHello(payload.data(), payload.size(), hello);
    if (rc != RESULT_OK) return rc;
    *peerVersion = hello.peerVersion;
    std::memcpy(deviceInfo, hello.description, hello.descriptionLength);
    deviceInfo[hello.descriptionLength] = '\0';
    return EcdhHandShake(key, keyLength, hello.x, hello.y, kEcdhCoordinateSize, scalar);
  } catch (...) {
    return RESULT_FAIL;
  }
}
