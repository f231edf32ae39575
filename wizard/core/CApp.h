// SPDX-License-Identifier: LGPL-2.1-or-later
// The core object of TolvaneWizard: owns the transport to the phone, the channel key,
// the certificates read from the card, the last result and the service listener thread.
// Every operation returns a u32 result code (0 = success) and catches every exception
// inside it (0x80004005): no exception crosses an operation or a thread.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "CardOperations.h"
#include "LocalLink.h"
#include "PhoneLinkWatch.h"
#include "SecureChannel.h"
#include "Timeouts.h"

class CInterface;

// The transports see it as their secure channel, the service as the card it serves.
class CApp final : public tolvane::SecureChannel, public tolvane::service::CardOperations {
 public:
  CApp();
  ~CApp();
  CApp(const CApp&) = delete;
  CApp& operator=(const CApp&) = delete;

  // Lifecycle and transport (CApp.cpp). SetInterface, CancelHandShake, CloseComm, Reset and
  // DeleteCertificates: GUI thread; Connect: pairing worker.
  uint32_t Initialize();
  uint32_t SetInterface(uint32_t kind);
  bool IsInterfaceSet() const { return pInterface != nullptr; }
  uint32_t CancelHandShake();
  uint32_t Connect(char* deviceInfo);
  void Finalize() {}
  void SetLastError(uint32_t code) override { lastError = code; }
  uint32_t GetLastError() const { return lastError; }
  bool IsConnected() const;
  uint32_t CloseComm();
  void Reset();
  void DeleteCertificates();

  // Secure channel (CAppChannel.cpp). Encrypt/Decrypt hand back a malloc'd buffer that the
  // caller frees with free(), also on failure.
  void SetSharedKey(const uint8_t* key, uint32_t len) override;
  uint32_t Encrypt(const uint8_t* plain, uint32_t len, uint8_t** out, uint32_t* outLen);
  uint32_t Decrypt(const uint8_t* cipher, uint32_t len, uint8_t** out, uint32_t* outLen) override;
  uint32_t SendData(const uint8_t* data, uint32_t len);
  uint32_t ReceiveData(uint8_t* buf, uint32_t len);

  // The phone-message exchange helpers every command exchange uses (CAppChannel.cpp).
  // SendMessage: encrypt one message and send it as one frame (4-byte length, ciphertext).
  uint32_t SendMessage(const uint8_t* plain, uint32_t len);
  uint32_t SendWord(uint32_t word);
  // How a received frame's length is judged: the PIN exchange takes it as it comes; the
  // certificate, login and signature exchanges accept only non-zero multiples of 16.
  enum class FrameRule { AsItComes, CipherBlocks };
  // Which step of a receive failed: the exchanges treat a broken link, a refused length
  // and an undecryptable frame differently.
  enum class ReceiveStep { None, Transfer, Length, Decrypt };
  // Receives one frame and decrypts it into `plain`. Returns 13 for a length the rule
  // refuses (nothing more is read then), or the failing step's code; `failed` (optional)
  // tells which step that was.
  uint32_t ReceiveMessage(FrameRule rule, std::vector<uint8_t>& plain,
                          ReceiveStep* failed = nullptr);

  // Certificates (CAppCertificates.cpp). GetCertificate: pairing worker;
  // GetAvailableCertificate: service workers under the card lock.
  uint32_t GetCertificate();
  uint32_t GetAvailableCertificate(uint8_t** out, uint32_t* outLen) override;

  // PIN, login and signatures over a service worker's client connection, under the card lock
  // (CAppLogin.cpp, CAppSignature.cpp).
  uint32_t Login(int connection, const tolvane::_RUVO_COMMAND_DATA& header) override;
  uint32_t ProcessPINrequest(bool fromDialog, int connection, uint8_t** reply, uint32_t* replyLen);
  uint32_t GetSignature(int connection, const tolvane::_RUVO_COMMAND_DATA& header,
                        const uint8_t* payload, uint8_t** signature,
                        uint32_t* signatureLen) override;

  // The paired link's watch (CApp.cpp), GUI thread. WatchLink (once pairing succeeded, before
  // the service starts): keepalive on the phone socket, the silence limit on every receive of a
  // request, and a watch that runs `onLost` on the GUI thread once the link is gone. DropLink:
  // ends a lost link without the close command's pause: the service is stopped, the transport
  // closed and destroyed, the key wiped and the certificates forgotten, so that a new pairing
  // starts from nothing.
  void WatchLink(std::function<void()> onLost);
  void DropLink();
  // Any thread: the service listener had to stop by itself. `onListenerStopped` then runs on
  // the GUI thread (the wizard says so on its final page).
  void ReportListenerStopped();
  std::function<void()> onListenerStopped;  // set on the GUI thread before StartThread

  // Local service listener (CAppService.cpp), GUI thread only. StartThread returns once the
  // rendezvous socket listens (0), or with the reason it cannot: 0xA0000101 when another
  // user holds its path, 0xA0000102 otherwise (also left in lastError).
  uint32_t StartThread();
  void StopThread();

  // Fields, in the order of the design, grouped by who may touch them.
  //
  // Pairing worker, then service workers under the card lock (hMutex): the pairing worker
  // (Connect, GetCertificate) writes these before StartThread; afterwards only a service
  // worker holding the card lock reads or writes them, and the GUI thread touches them only
  // after StopThread (Reset, DeleteCertificates, the destructor). The dialog hand-off's
  // outcome reaches lastError through the worker that waits on it.
  uint32_t lastError = 0;
  CInterface* pInterface = nullptr;  // set and destroyed on the GUI thread (SetInterface,
                                     // Reset); CancelHandShake may reach it from the GUI
                                     // thread while Connect runs (the transports' own locks)
  uint8_t iv[16] = {};
  uint8_t sharedKey[32] = {};
  uint8_t* pCertData = nullptr;   // the decrypted certificate answer, kept whole (malloc'd)
  uint32_t certDataLength = 0;    // its byte length, so that every walk stays inside it
  uint32_t certCount = 0;
  uint32_t certExportSize = 0;

  // GUI thread only.
  std::thread hThread;
  // The pause between the close command and the transport's Destroy in Reset.
  unsigned resetPauseMs = tolvane::kResetPauseMs;

  // Set before the service starts, read by service workers.
  // How long a PIN exchange waits for the client's next PIN transfer.
  unsigned pinWaitMs = tolvane::kPinWaitMs;
  // The phone link's bounds (why each: Timeouts.h).
  unsigned phoneSilenceMs = tolvane::kPhoneSilenceMs;
  unsigned keepAliveIdleSeconds = tolvane::kKeepAliveIdleSeconds;
  unsigned keepAliveIntervalSeconds = tolvane::kKeepAliveIntervalSeconds;
  unsigned keepAliveProbes = tolvane::kKeepAliveProbes;
  unsigned phoneSendBoundMs = tolvane::kPhoneSendBoundMs;
  // How long the end of a run may take once the session ended (a logout), at the longest.
  unsigned sessionEndBoundSeconds = tolvane::kSessionEndBoundSeconds;

  // The link's watch: Start/Stop on the GUI thread, Begin/End by the requests that use it.
  tolvane::PhoneLinkWatch linkWatch;
};

// Process-wide globals of the service core.
extern CApp* pApp;                     // set once at start-up
// A service worker under the card lock; the PIN dialog writes it on the GUI thread while
// that worker waits in the dialog hand-off.
extern uint8_t keyPin[tolvane::kMaxPinLength + 1];
