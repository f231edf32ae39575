// SPDX-License-Identifier: LGPL-2.1-or-later
#include "Announcer.h"

#include <atkmm/object.h>
#include <glibmm/main.h>

Announcer::Announcer() {
  set_opacity(0.0);
  set_width_chars(1);
  set_max_width_chars(1);
  set_ellipsize(Pango::ELLIPSIZE_END);
  set_no_show_all(true);  // shown by Flush only, so that it appears as it speaks
  if (auto accessible = get_accessible()) accessible->set_role(Atk::ROLE_NOTIFICATION);
}

void Announcer::Say(const Glib::ustring& text) {
  if (text.empty()) return;
  if (pending.empty()) {
    Glib::signal_idle().connect_once(sigc::mem_fun(*this, &Announcer::Flush));
  }
  pending.push_back(text);
}

// Hidden, renamed, shown again: the reader gets the new name with the change event and
// the notification's appearance, and speaks it.
void Announcer::Flush() {
  Glib::ustring text;
  for (const Glib::ustring& part : pending) {
    if (!text.empty()) text += " ";
    text += part;
  }
  pending.clear();
  if (text.empty()) return;
  hide();
  set_text(text);
  if (auto accessible = get_accessible()) {
    accessible->set_role(Atk::ROLE_NOTIFICATION);
    accessible->set_name(text);
  }
  show();
}
