// SPDX-License-Identifier: LGPL-2.1-or-later
#include <gtkmm/checkbutton.h>
#include <atkmm/object.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/messagedialog.h>

#include <cstdio>
#include <cstring>

#include "CDlgWizard.h"
#include "GuiThread.h"
#include "LocalLink.h"
#include "ResultCodes.h"
#include "ServiceDialogs.h"
#include "WindowPresenter.h"

using namespace tolvane;

namespace {

constexpr const char kPinTitle[] = "Introduzca PIN:";

// Takes the PIN straight from the entry's buffer (no unwiped copy on the way). The entry
// holds at most 16 characters, which can take more than the 16 bytes keyPin holds: such
// an entry is refused.
void TakePin(Gtk::Entry& entry, DialogOutcome& outcome) {
  const char* text = gtk_entry_get_text(entry.gobj());
  const size_t length = text ? std::strlen(text) : 0;
  outcome.hasCode = true;
  if (length > kMaxPinLength) {
    outcome.code = RESULT_INVALID_DATA;
    return;
  }
  outcome.pin = SecureBytes(length);
  if (length) std::memcpy(outcome.pin.Data(), text, length);
  outcome.code = RESULT_OK;
}

// "Introduzca PIN:" becomes the entry's label (the labelled-by relation and the entry's
// name), so that a screen reader says what the password field is for.
void LabelEntry(Gtk::MessageDialog& dialog, Gtk::Entry& entry) {
  if (auto* area = dynamic_cast<Gtk::Container*>(dialog.get_message_area())) {
    for (Gtk::Widget* child : area->get_children()) {
      auto* label = dynamic_cast<Gtk::Label*>(child);
      if (label && label->get_text() == kPinTitle) {
        label->set_mnemonic_widget(entry);
        break;
      }
    }
  }
  if (auto accessible = entry.get_accessible()) accessible->set_name(kPinTitle);
}

}  // namespace

void RequestPinDlg_Proc(int triesLeft, DialogOutcome& outcome) {
  TOLVANE_ASSERT_GUI_THREAD();
  char text[260] = {};
  if (triesLeft < 0) {
    std::snprintf(text, sizeof(text), "Introduza el pin para autenticar el Ruvo.");
  } else {
    std::snprintf(text, sizeof(text), "PIN incorrecto. Intentos restantes: %d.", triesLeft);
  }
  Gtk::MessageDialog dialog(kPinTitle, true, Gtk::MESSAGE_QUESTION, Gtk::BUTTONS_OK_CANCEL,
                            true);
  SetUpUserDialog(dialog, pDlgWizard, kPinTitle);
  dialog.set_secondary_text(text, false);

  Gtk::Entry entry;
  entry.set_max_length(int(kMaxPinLength));
  entry.set_visibility(false);
  entry.set_invisible_char('*');
  entry.set_alignment(0.5);
  entry.set_activates_default(true);  // Return in the entry means OK
  pEntry = &entry;

  Gtk::CheckButton check("Mostrar contraseña", false);
  check.signal_clicked().connect(sigc::ptr_fun(&on_check_clicked));

  LabelEntry(dialog, entry);

  Gtk::Box* area = dialog.get_content_area();
  area->pack_start(entry, Gtk::PACK_SHRINK, 0);
  area->pack_end(check, Gtk::PACK_SHRINK, 0);
  dialog.set_default_response(Gtk::RESPONSE_OK);
  dialog.show_all();

  int response;
  {
    ActiveDialog onScreen(dialog);
    PresentUserDialog(dialog);
    response = dialog.run();
  }
  if (response == Gtk::RESPONSE_OK) {
    TakePin(entry, outcome);
  } else {
    outcome.hasCode = true;
    outcome.code = RESULT_CANCELLED;
  }
  entry.set_text("");
  pEntry = nullptr;
}
