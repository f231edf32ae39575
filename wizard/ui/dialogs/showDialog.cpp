// SPDX-License-Identifier: LGPL-2.1-or-later
#include <gtkmm/messagedialog.h>

#include "CDlgWizard.h"
#include "GuiThread.h"
#include "ServiceDialogs.h"
#include "WindowPresenter.h"

void showDialog(const char* text) {
  TOLVANE_ASSERT_GUI_THREAD();
  Gtk::MessageDialog dialog("Advertencia", true, Gtk::MESSAGE_WARNING, Gtk::BUTTONS_OK, true);
  // Comes up in front like the PIN and confirmation dialogs: the request waits for it.
  tolvane::SetUpUserDialog(dialog, pDlgWizard, "Advertencia");
  dialog.set_secondary_text(text, false);
  tolvane::ActiveDialog onScreen(dialog);
  tolvane::PresentUserDialog(dialog);
  dialog.run();
}
