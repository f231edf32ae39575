// SPDX-License-Identifier: LGPL-2.1-or-later
#include <array>
#include <cstring>

#include "CApp.h"
#include "ResultCodes.h"
#include "ServiceDialogs.h"

namespace tolvane {

// Puts a worker's warnings and questions to the user by handing closures to the GUI thread. A
// question whose hand-off reports no answer becomes RESULT_CANCELLED in pApp->lastError, the field
// both questions return.
void DialogPrompts::Warn(const char* text) {
  // The dialog gets its own copy: it may outlive the worker's wait at shut-down.
  std::array<char, 260> copy{};
  // Copies at most 259 bytes, so the zeroed last byte still ends a longer text, which is cut.
  std::strncpy(copy.data(), text, copy.size() - 1);
  HandDialogToGui([copy](DialogOutcome&) { showDialog(copy.data()); });
}

uint32_t DialogPrompts::AskPin(int triesLeft) {
  const bool answered =
      HandDialogToGui([triesLeft](DialogOutcome& outcome) { getPIN(&triesLeft, outcome); });
  if (!answered) pApp->lastError = RESULT_CANCELLED;
  return pApp->lastError;
}

uint32_t DialogPrompts::AskConfirmation() {
  const bool answered = HandDialogToGui([](DialogOutcome& outcome) {
    outcome.code = getConfirmation();
    outcome.hasCode = true;
  });
  if (!answered) pApp->lastError = RESULT_CANCELLED;
  return pApp->lastError;
}

void DialogPrompts::CancelAll() { CancelDialogHandOffs(); }

}  // namespace tolvane
