// SPDX-License-Identifier: LGPL-2.1-or-later
#include "UserPrompts.h"

#include <atomic>

#include "CApp.h"
#include "ResultCodes.h"

using namespace tolvane;

namespace {

// Installed once at start-up on the GUI thread, read by service workers.
std::atomic<UserPrompts*> installed{nullptr};

// Records the refusal in lastError as well as returning it, so both agree; pApp may be null.
uint32_t Refused() {
  if (pApp) pApp->lastError = RESULT_CANCELLED;
  return RESULT_CANCELLED;
}

}  // namespace

namespace tolvane {

// Takes no ownership: the prompts must outlive any worker call still running on them, even after
// being replaced.
UserPrompts* InstallUserPrompts(UserPrompts* prompts) { return installed.exchange(prompts); }

}  // namespace tolvane

void WarnUser(const char* text) {
  // One load serves both the null test and the call, so a concurrent exchange cannot slip between
  // them.
  if (UserPrompts* prompts = installed.load()) prompts->Warn(text);
}

uint32_t AskPin(int triesLeft) {
  UserPrompts* prompts = installed.load();
  return prompts ? prompts->AskPin(triesLeft) : Refused();
}

uint32_t AskConfirmation() {
  UserPrompts* prompts = installed.load();
  return prompts ? prompts->AskConfirmation() : Refused();
}

void CancelUserPrompts() {
  if (UserPrompts* prompts = installed.load()) prompts->CancelAll();
}
