// SPDX-License-Identifier: LGPL-2.1-or-later
// The final page (the outcome of pairing) and the two ways out of the wizard: the leave
// question (the assistant's cancel and the pairing page's "Cancelar") and the exit question
// (the summary page's Close).
#include <gtkmm/messagedialog.h>

#include "BrowserRegistration.h"
#include "CApp.h"
#include "CDlgWizard.h"
#include "GuiThread.h"
#include "FinalPageText.h"
#include "ResultCodes.h"
#include "WindowPresenter.h"

namespace {
constexpr const char kExitTitle[] = "Salir de la aplicación";
constexpr const char kExitText[] =
    "La aplicación se cerrará y se detendrá la comunicación con el móvil. ¿Desea continuar?";
}  // namespace

void CDlgWizard::ShowOutcome() {
  TOLVANE_ASSERT_GUI_THREAD();
  pairingImage.ForgetRaster();  // pairing is over: the code on screen is of no more use
  uint32_t r = result;
  bool usable = r == tolvane::RESULT_OK || r == tolvane::RESULT_CERT_UNVERIFIED;
  // A pairing whose service cannot start leaves applications nothing to use: it ends as a
  // failure with the reason, never as "Vinculación finalizada".
  if (usable && app) {
    // Watched from before the service starts, so that every request is bounded.
    app->WatchLink([this] { OnLinkLost(); });
    app->onListenerStopped = [this] { OnServiceStopped(); };
    const uint32_t started = app->StartThread();
    if (started != tolvane::RESULT_OK) {
      app->linkWatch.Stop();
      r = started;
      result = started;
      usable = false;
    }
  }
  if (!usable) {
    hideButton.hide();
  } else {
    set_page_title(finalPage, "Vinculación finalizada");
  }
  if (r != tolvane::RESULT_OK) {
    set_page_title(finalPage, "Finalización");
    finalTitleLabel.set_text("El asistente ha finalizado con errores o advertencias.");
    finalHintLabel.hide();
    finalMessageLabel.set_text(FinalMessageText(r));
  }
  // A browser that was open when it got the module must be restarted once.
  auto* registration = BrowserRegistration::Of(*this);
  if (usable && registration)
    registration->NoteRestartsOn(r == tolvane::RESULT_OK ? finalHintLabel : finalMessageLabel);
}

int CDlgWizard::AskQuestionDialog(const Glib::ustring& title, const Glib::ustring& text) {
  Gtk::MessageDialog dialog(*this, title, false, Gtk::MESSAGE_QUESTION, Gtk::BUTTONS_OK_CANCEL,
                            false);
  dialog.set_secondary_text(text);
  tolvane::NameForReaders(dialog, title);
  activeQuestion = &dialog;
  const int answer = dialog.run();
  activeQuestion = nullptr;
  return answer;
}

void CDlgWizard::OnLinkLost() {
  TOLVANE_ASSERT_GUI_THREAD();
  if (leaving || !get_visible()) return;
  if (app) app->DropLink();
  ShowLinkEnded(kLinkLostPageTitle, kLinkLostTitle, kLinkLostText);
}

void CDlgWizard::OnServiceStopped() {
  TOLVANE_ASSERT_GUI_THREAD();
  if (leaving || !get_visible() || get_current_page() != FinalPage) return;
  if (app) app->DropLink();
  ShowLinkEnded(kServiceStoppedPageTitle, kServiceStoppedTitle, kServiceStoppedText);
}

void CDlgWizard::ShowLinkEnded(const char* pageTitle, const char* title, const char* text) {
  set_page_title(finalPage, pageTitle);
  set_title(pageTitle);  // the window shows the page's title, taken only when a page is shown
  finalTitleLabel.set_text(title);
  finalMessageLabel.set_text(text);
  finalHintLabel.set_text(kPairAgainHint);
  finalHintLabel.show();
  hideButton.hide();
  pairAgainButton.show();
  on_page_shown(nullptr);  // said to screen readers as a page of its own
  // In front of whatever the user is doing, as the service's dialogs come; once the dialogs
  // that the stop closed are gone, so that the window is not mapped anew under them.
  Glib::signal_idle().connect_once([this] {
    if (!leaving && get_visible()) ShowAgain();
  });
}

void CDlgWizard::ForgetPairing() {
  if (syncThread.joinable()) syncThread.join();  // it ended with the first pairing
  pairingStarted = false;
  result = tolvane::RESULT_OK;
  progressStore->clear();
  for (unsigned i = 0; i < 3; ++i) {
    rows[i] = Gtk::TreeModel::iterator();
    rowStates[i] = None;
  }
  set_page_complete(pairingPage, false);
  pairingLabel.set_text("Vinculación");
  set_page_title(finalPage, "Finalización");
  finalTitleLabel.set_text(kFinishedTitle);
  finalMessageLabel.set_text(kFinishedText);
  finalHintLabel.set_text(kFinishedHint);
  finalHintLabel.show();
  hideButton.show();
  pairAgainButton.hide();
}

void CDlgWizard::PairAgain() {
  TOLVANE_ASSERT_GUI_THREAD();
  if (app) app->DropLink();  // nothing left by now after a lost link
  ForgetPairing();
  // Back to the connection choice: WiFi or USB, as the user likes this time.
  set_current_page(StepsPage);
}

void CDlgWizard::LeaveForSessionEnd() {
  TOLVANE_ASSERT_GUI_THREAD();
  if (leaving) return;
  leaving = true;
  if (activeQuestion) activeQuestion->response(Gtk::RESPONSE_CANCEL);
  if (activePrompt) activePrompt->response(Gtk::RESPONSE_CANCEL);
  if (pairingStarted && get_current_page() == PairingPage) {
    // Pairing still runs: the transport gives up and the worker ends.
    if (app) app->CancelHandShake();
    if (syncThread.joinable()) syncThread.join();
  }
  // As the exit question's OK: the link stays whole for the close command that follows.
  if (app) app->StopThread();
  result = tolvane::RESULT_CANCELLED;
  hide();
}

void CDlgWizard::on_assistant_cancel() {
  const bool onFinalPage = get_current_page() == FinalPage;
  const int answer =
      onFinalPage ? askQuestion(kExitTitle, kExitText)
                  : askQuestion("Salir", "Se dispone a abandonar el asistente. ¿Desea continuar?");
  if (answer != Gtk::RESPONSE_OK) return;

  if (pairingStarted) {
    // A pairing worker was started in this run: make the transport give up (the phone
    // then sees the link end) and wait for the worker.
    if (app) app->CancelHandShake();
    if (syncThread.joinable()) syncThread.join();
    // A prompt still up (the window was closed behind it) has nobody waiting any more.
    if (activePrompt) activePrompt->response(Gtk::RESPONSE_CANCEL);
  }
  // Also after a pairing: the service must not go on serving while the program tears
  // the core object down. Returns at once when the service is not running.
  if (app) app->StopThread();
  // Written after the join, so that the worker's own last write cannot race it.
  result = tolvane::RESULT_CANCELLED;
  leaving = true;
  hide();
}

void CDlgWizard::on_assistant_close() {
  if (askQuestion(kExitTitle, kExitText) != Gtk::RESPONSE_OK) return;
  result = tolvane::RESULT_CANCELLED;
  leaving = true;
  if (app) app->StopThread();
  hide();
}
