// SPDX-License-Identifier: LGPL-2.1-or-later
#include "token/RuvoPKCS11_TokenFlags.h"

#include "token/RuvoPKCS11_StateRecords.h"

namespace {

constexpr CK_FLAGS kPinFlags = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;

// Clears all three PIN flags before setting the one given, so at most one is ever set; the other
// token flags are untouched. Zero just clears.
void SetPinFlag(CK_FLAGS flag) {
  cryptokiMain.slot.tokenFlags = (cryptokiMain.slot.tokenFlags & ~kPinFlags) | flag;
}

}  // namespace

void NoteCardAcceptedPin() { SetPinFlag(0); }

void NoteCardRefusedPin(uint32_t triesLeft, bool known) {
  // Without a count there is nothing to choose by, so the flags keep what the card last said.
  if (!known) return;
  if (triesLeft == 0) {
    SetPinFlag(CKF_USER_PIN_LOCKED);
  } else if (triesLeft == 1) {
    SetPinFlag(CKF_USER_PIN_FINAL_TRY);
  } else {
    SetPinFlag(CKF_USER_PIN_COUNT_LOW);
  }
}

void NoteCardBlockedPin() { SetPinFlag(CKF_USER_PIN_LOCKED); }
