// SPDX-License-Identifier: LGPL-2.1-or-later
#include <gtkmm/messagedialog.h>

#include "CDlgWizard.h"
#include "GuiThread.h"
#include "ResultCodes.h"
#include "ServiceDialogs.h"
#include "WindowPresenter.h"

using namespace tolvane;

// Asks for consent to one signature and blocks in the dialog's own main loop until the user
// responds. Only OK yields STATUS_ACCEPTED.
uint32_t getConfirmation() {
  TOLVANE_ASSERT_GUI_THREAD();
  Gtk::MessageDialog dialog("Confirme la petición de firma digital", true, Gtk::MESSAGE_QUESTION,
                            Gtk::BUTTONS_OK_CANCEL, true);
  SetUpUserDialog(dialog, pDlgWizard, "Confirme la petición de firma digital");
  dialog.set_secondary_text("¿Desea firmar el documento con el certificado digital?", false);
  // Declared after the dialog, so it is destroyed first, while the dialog it refers to still
  // exists.
  ActiveDialog onScreen(dialog);
  PresentUserDialog(dialog);
  // Cancel and a close from the window manager both refuse.
  return dialog.run() == Gtk::RESPONSE_OK ? STATUS_ACCEPTED : RESULT_CANCELLED;
}
