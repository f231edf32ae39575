// SPDX-License-Identifier: LGPL-2.1-or-later
#include "CApp.h"
#include "ResultCodes.h"
#include "ServiceDialogs.h"

using namespace tolvane;

// Runs the PIN dialog through the GUI and returns pApp->lastError, cancelled if unanswered.
void getPIN(const int* triesLeft, DialogOutcome& outcome) {
  RequestPinDlg_Proc(*triesLeft, outcome);
}

uint32_t AskPin(int triesLeft) {
  // Captured by value: the pointer getPIN gets refers to the lambda's own copy.
  const bool answered =
      HandDialogToGui([triesLeft](DialogOutcome& outcome) { getPIN(&triesLeft, outcome); });
  if (!answered) pApp->lastError = RESULT_CANCELLED;
  return pApp->lastError;
}
