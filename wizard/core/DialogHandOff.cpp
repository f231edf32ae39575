// SPDX-License-Identifier: LGPL-2.1-or-later
#include "DialogHandOff.h"

#include <glibmm/main.h>
#include <gtkmm/dialog.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "CApp.h"
#include "CDlgWizard.h"
#include "ServiceShutdown.h"

namespace tolvane {

namespace {

std::mutex handOffMutex;
std::condition_variable handOffDone;
uint64_t lastTicket = 0;     // the ticket of the newest hand-off
uint64_t waitingTicket = 0;  // the ticket a worker is waiting for (0 = none)
uint64_t doneTicket = 0;

// GUI thread only.
Gtk::Dialog* dialogOnScreen = nullptr;
// Counts the iconify requests and the dialogs begun: a pending iconify runs only if no
// dialog has begun since it was asked for.
unsigned iconifyGeneration = 0;

// A signature with the PIN dialog asks twice in a row (PIN, then confirmation): the wizard
// waits this long before it goes back to the task bar, so that it is not iconified and
// brought back again between the two.
constexpr unsigned kIconifyGraceMs = 1000;

// GUI thread.
void IconifyUnlessAskedAgain() {
  const unsigned generation = ++iconifyGeneration;
  Glib::signal_timeout().connect_once(
      [generation] {
        if (generation == iconifyGeneration && pDlgWizard) pDlgWizard->minimize();
      },
      kIconifyGraceMs);
}

// GUI thread, after the dialog: hands its outcome over unless the worker stopped waiting.
void Deliver(uint64_t ticket, DialogOutcome& outcome) {
  std::lock_guard<std::mutex> lock(handOffMutex);
  if (waitingTicket != ticket) return;
  if (pApp && outcome.hasCode) {
    pApp->lastError = outcome.code;
    if (outcome.code == 0 && outcome.pin.Size() <= MAX_PIN_LENGTH) {
      WipeSecret(keyPin, sizeof(keyPin));
      if (outcome.pin.Size()) std::memcpy(keyPin, outcome.pin.Data(), outcome.pin.Size());
    }
  }
  doneTicket = ticket;
  handOffDone.notify_all();
}

bool StillWaited(uint64_t ticket) {
  std::lock_guard<std::mutex> lock(handOffMutex);
  return waitingTicket == ticket;
}

}  // namespace

bool HandDialogToGui(std::function<void(DialogOutcome&)> dialog) {
  uint64_t ticket;
  {
    std::lock_guard<std::mutex> lock(handOffMutex);
    if (ServiceShutdown::Stopping()) return false;
    ticket = ++lastTicket;
    waitingTicket = ticket;
  }
  // connect_once may be called from any thread; the callback runs once on the GUI thread.
  Glib::signal_idle().connect_once([ticket, dialog = std::move(dialog)] {
    if (!StillWaited(ticket)) return;
    ++iconifyGeneration;  // this dialog keeps the wizard up
    if (pDlgWizard) pDlgWizard->show();
    DialogOutcome outcome;
    dialog(outcome);
    Deliver(ticket, outcome);
  });
  bool done;
  {
    std::unique_lock<std::mutex> lock(handOffMutex);
    handOffDone.wait(lock, [&] { return doneTicket == ticket || ServiceShutdown::Stopping(); });
    done = doneTicket == ticket;
    waitingTicket = 0;
  }
  if (done) {
    Glib::signal_idle().connect_once(&IconifyUnlessAskedAgain);
  }
  return done;
}

void CancelDialogHandOffs() {
  {
    std::lock_guard<std::mutex> lock(handOffMutex);
    handOffDone.notify_all();
  }
  Glib::signal_idle().connect_once([] {
    if (dialogOnScreen) dialogOnScreen->response(Gtk::RESPONSE_CANCEL);
  });
}

ActiveDialog::ActiveDialog(Gtk::Dialog& dialog) : previous_(dialogOnScreen) {
  dialogOnScreen = &dialog;
}

ActiveDialog::~ActiveDialog() { dialogOnScreen = previous_; }

}  // namespace tolvane
