// SPDX-License-Identifier: LGPL-2.1-or-later
// What the window wants a screen reader to say without moving the keyboard focus: a page's
// message, the card instruction, a progress step's new state. It is a label that takes no
// room and is not seen (fully transparent, one character wide); its accessible has the
// notification role, which screen readers (Orca) speak when it appears. Texts said in one
// turn of the main loop are said together, in order. GUI thread only.
#pragma once
#include <gtkmm/label.h>

#include <vector>

class Announcer : public Gtk::Label {
 public:
  Announcer();

  void Say(const Glib::ustring& text);

 private:
  void Flush();

  std::vector<Glib::ustring> pending;
};
