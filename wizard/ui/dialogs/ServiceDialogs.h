// SPDX-License-Identifier: LGPL-2.1-or-later
// The service's dialogs: the warning, the PIN dialog and the signature confirmation. They
// run on the GUI thread, inside the dialog hand-off's idle callback; DialogPrompts is how a
// service worker reaches them.
#pragma once
#include <cstdint>

#include "DialogHandOff.h"
#include "UserPrompts.h"

namespace Gtk {
class Entry;
}

// The PIN entry of the dialog on screen (null when none); used by "Mostrar contraseña".
extern Gtk::Entry* pEntry;

// GUI thread.
void showDialog(const char* text);
void RequestPinDlg_Proc(int triesLeft, tolvane::DialogOutcome& outcome);
void getPIN(const int* triesLeft, tolvane::DialogOutcome& outcome);
void on_check_clicked();
uint32_t getConfirmation();

namespace tolvane {

// The prompts the wizard installs: each question is handed to the GUI thread and waited for.
class DialogPrompts : public UserPrompts {
 public:
  void Warn(const char* text) override;
  uint32_t AskPin(int triesLeft) override;
  uint32_t AskConfirmation() override;
  void CancelAll() override;
};

// Installs DialogPrompts for its lifetime (the ones before come back after it).
class DialogPromptsInstalled {
 public:
  DialogPromptsInstalled() : previous_(InstallUserPrompts(&prompts_)) {}
  ~DialogPromptsInstalled() { InstallUserPrompts(previous_); }
  DialogPromptsInstalled(const DialogPromptsInstalled&) = delete;
  DialogPromptsInstalled& operator=(const DialogPromptsInstalled&) = delete;

 private:
  DialogPrompts prompts_;
  UserPrompts* previous_;
};

}  // namespace tolvane
