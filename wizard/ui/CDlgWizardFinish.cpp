// SPDX-License-Identifier: LGPL-2.1-or-later
// The final page (the outcome of pairing) and the two ways out of the wizard: the leave
// question (the assistant's cancel and the pairing page's "Cancelar") and the exit question
// (the summary page's Close).
#include <gtkmm/messagedialog.h>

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
    const uint32_t started = app->StartThread();
    if (started != tolvane::RESULT_OK) {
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
  if (r == tolvane::RESULT_OK) return;

  set_page_title(finalPage, "Finalización");
  finalTitleLabel.set_text("El asistente ha finalizado con errores o advertencias.");
  finalHintLabel.hide();
  finalMessageLabel.set_text(FinalMessageText(r));
}

int CDlgWizard::AskQuestionDialog(const Glib::ustring& title, const Glib::ustring& text) {
  Gtk::MessageDialog dialog(*this, title, false, Gtk::MESSAGE_QUESTION, Gtk::BUTTONS_OK_CANCEL,
                            false);
  dialog.set_secondary_text(text);
  tolvane::NameForReaders(dialog, title);
  return dialog.run();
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
  hide();
}

void CDlgWizard::on_assistant_close() {
  if (askQuestion(kExitTitle, kExitText) != Gtk::RESPONSE_OK) return;
  result = tolvane::RESULT_CANCELLED;
  if (app) app->StopThread();
  hide();
}
