// SPDX-License-Identifier: LGPL-2.1-or-later
#include "CardWait.h"

#include "ByteReader.h"
#include "CApp.h"
#include "MessageCodes.h"
#include "ResultCodes.h"
#include "UserPrompts.h"
#include "ServiceShutdown.h"

using namespace tolvane;

// Reads phone messages in a loop and sorts each by the step that failed or by its first word. A
// transfer error, a ready status, an abort or a cancellation ends the wait, as does the third
// short frame or a pause that returns false; otherwise it reads on. The millisecond overload wraps
// the service's interruptible pause in a callback and delegates.
uint32_t WaitForCardReady(CApp& app, unsigned badFramePauseMs, std::vector<uint8_t>& ready) {
  if (badFramePauseMs == 0) return WaitForCardReady(app, BadFramePause(), ready);
  return WaitForCardReady(app, [badFramePauseMs] { return ServiceShutdown::Pause(badFramePauseMs); }, ready);
}

uint32_t WaitForCardReady(CApp& app, const BadFramePause& pause, std::vector<uint8_t>& ready) {
  // Counts down over the whole wait: a good frame in between does not restore it.
  int badFrames = 3;
  for (;;) {
    std::vector<uint8_t> plain;
    CApp::ReceiveStep failed = CApp::ReceiveStep::None;
    const uint32_t rc = app.ReceiveMessage(CApp::FrameRule::CipherBlocks, plain, &failed);
    if (failed == CApp::ReceiveStep::Transfer) return app.lastError = rc;
    if (failed == CApp::ReceiveStep::Decrypt) {
      app.lastError = rc;
      // An undecryptable frame takes no pause and does not use up one of the three.
      continue;
    }
    if (failed == CApp::ReceiveStep::Length || plain.size() < 4) {
      app.lastError = RESULT_INVALID_DATA;
      // The pause comes before the count is checked: the third bad frame is paused too.
      if (pause && !pause()) return RESULT_INVALID_DATA;
      if (--badFrames == 0) return RESULT_INVALID_DATA;
      continue;
    }
    const uint32_t status = U32LEAtOrZero(plain.data(), plain.size(), 0);
    if (status == STATUS_CARD_ABSENT) {
      WarnUser(kCardAbsentText);
    } else if (status == STATUS_READY) {
      // Success leaves app.lastError as earlier rounds set it, so callers must go by the return
      // value.
      ready = std::move(plain);
      return RESULT_OK;
    } else if (status == STATUS_PHONE_ABORT || status == RESULT_CANCELLED) {
      return app.lastError = status;
    } else {
      app.lastError = status;
    }
  }
}
