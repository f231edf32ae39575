// SPDX-License-Identifier: LGPL-2.1-or-later
// The dialog hand-off: a service worker that needs the user has a dialog run on the GUI
// thread and waits for its outcome. The dialog runs in an idle callback (the wizard window
// is brought back first, if there is one); its outcome is written into pApp->lastError (and
// an accepted PIN into keyPin) on the GUI thread, then the worker wakes and has the window
// iconified again (after a short grace, so that a second dialog of the same request finds it
// still up). One hand-off is under way at a time: the worker holds the card lock.
#pragma once
#include <cstdint>
#include <functional>

#include "SecureBytes.h"

namespace Gtk {
class Dialog;
}

namespace tolvane {

// What a dialog hands back to the worker.
struct DialogOutcome {
  bool hasCode = false;  // false: the dialog writes no outcome (the warning)
  uint32_t code = 0;
  SecureBytes pin;  // the PIN dialog's entry when accepted (at most kMaxPinLength bytes)
};

// Worker side: blocks until `dialog` has run on the GUI thread. The dialog receives its
// own copy of whatever it needs (it may outlive the wait when the service stops). Returns
// false, with nothing written, when the service stopped before the dialog finished, or
// when an end of the request in progress (RequestEnds) went away meanwhile.
bool HandDialogToGui(std::function<void(DialogOutcome&)> dialog);

// StopThread: wakes a waiting worker (its hand-off fails) and closes a dialog on screen.
void CancelDialogHandOffs();

// GUI side: marks `dialog` as the one on screen while it runs, so that shut-down can
// close it.
class ActiveDialog {
 public:
  explicit ActiveDialog(Gtk::Dialog& dialog);
  ~ActiveDialog();
  ActiveDialog(const ActiveDialog&) = delete;
  ActiveDialog& operator=(const ActiveDialog&) = delete;

 private:
  Gtk::Dialog* previous_;
};

}  // namespace tolvane
