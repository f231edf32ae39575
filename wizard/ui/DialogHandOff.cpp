// SPDX-License-Identifier: LGPL-2.1-or-later
#include "DialogHandOff.h"
#include "GuiPost.h"

#include <glibmm/main.h>
#include <gtkmm/dialog.h>
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "CApp.h"
#include "CDlgWizard.h"
#include "RequestEnds.h"
#include "ServiceShutdown.h"

namespace tolvane {

namespace {

std::mutex handOffMutex;
std::condition_variable handOffDone;
uint64_t lastTicket = 0;     // the ticket of the newest hand-off
uint64_t waitingTicket = 0;  // the ticket a worker is waiting for (0 = none)
uint64_t doneTicket = 0;
// How often a waiting worker looks at its request's ends.
constexpr auto kEndsCheck = std::chrono::milliseconds(100);

// GUI thread only.
Gtk::Dialog* dialogOnScreen = nullptr;
uint64_t ticketOnScreen = 0;  // the hand-off whose dialog is on screen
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
    if (outcome.code == 0 && outcome.pin.Size() <= kMaxPinLength) {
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

// True when the client has gone (closed, reset) or the phone has ended the link. Bytes from
// either are no end: the phone keeps reporting the card absent while a warning is up.
bool AnEndIsGone(int client, int phone) {
  pollfd ends[2] = {{client, POLLRDHUP, 0}, {phone, POLLRDHUP, 0}};
  if (::poll(ends, 2, 0) <= 0) return false;
  for (const pollfd& end : ends) {
    if (end.fd >= 0 && (end.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) return true;
  }
  return false;
}

// GUI thread: the request behind the dialog on screen has ended.
void CloseDialogOf(uint64_t ticket) {
  if (dialogOnScreen && ticketOnScreen == ticket) dialogOnScreen->response(Gtk::RESPONSE_CANCEL);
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
  PostToGui([ticket, dialog = std::move(dialog)] {
    if (!StillWaited(ticket)) return;
    ++iconifyGeneration;  // this dialog keeps the wizard up
    if (pDlgWizard) pDlgWizard->show();
    const uint64_t previous = ticketOnScreen;
    ticketOnScreen = ticket;
    DialogOutcome outcome;
    dialog(outcome);
    ticketOnScreen = previous;
    Deliver(ticket, outcome);
  });
  bool done = false;
  bool ended = false;
  {
    std::unique_lock<std::mutex> lock(handOffMutex);
    const auto answered = [&] { return doneTicket == ticket || ServiceShutdown::Stopping(); };
    while (!answered()) {
      if (handOffDone.wait_for(lock, kEndsCheck, answered)) break;
      int client = -1;
      int phone = -1;
      RequestEnds::Watched(client, phone);
      if ((client >= 0 || phone >= 0) && AnEndIsGone(client, phone)) {
        ended = true;
        break;
      }
    }
    done = doneTicket == ticket;
    waitingTicket = 0;
  }
  if (ended && !done) {
    PostToGui([ticket] { CloseDialogOf(ticket); });
  }
  // Back to the task bar after an answer, and after a dialog that closed by itself.
  if (done || ended) {
    PostToGui(&IconifyUnlessAskedAgain);
  }
  return done;
}

void CancelDialogHandOffs() {
  {
    std::lock_guard<std::mutex> lock(handOffMutex);
    handOffDone.notify_all();
  }
  PostToGui([] {
    if (dialogOnScreen) dialogOnScreen->response(Gtk::RESPONSE_CANCEL);
  });
}

ActiveDialog::ActiveDialog(Gtk::Dialog& dialog) : previous_(dialogOnScreen) {
  dialogOnScreen = &dialog;
}

ActiveDialog::~ActiveDialog() { dialogOnScreen = previous_; }

}  // namespace tolvane
