// SPDX-License-Identifier: LGPL-2.1-or-later
// Bringing the wizard and the service's dialogs in front of the user at once, on X11 and
// on Wayland. Window managers refuse focus to a window that asks for it with a stale
// timestamp (mutter keeps typing in the application the user worked in), and on Wayland a
// window cannot be un-minimised by its own program, nor a dialog transient for a minimised
// window be shown. GUI thread only.
#pragma once
#include <gtkmm/dialog.h>
#include <gtkmm/window.h>

namespace tolvane {

// True when `widget` is on a Wayland display.
bool OnWayland(Gtk::Widget& widget);

// A timestamp the window manager takes as "now": the X server's time on X11. Elsewhere
// GDK_CURRENT_TIME (under GNOME on Wayland no timestamp lets a program un-minimise its own
// window; its new top-level windows get the keyboard all the same).
guint32 FreshTimestamp(Gtk::Window& window);

// Another top-level window of this program than `window` that is on screen (a dialog or
// prompt), or null.
Gtk::Window* AnotherWindowShown(Gtk::Window& window);

// Names `window` for screen readers by its title.
void NameForReaders(Gtk::Window& window, const Glib::ustring& title);

// De-iconifies `window` and asks for it to be raised and focused.
void BringBack(Gtk::Window& window);

// Makes `dialog` a window that comes up in front of the focused application: titled (the
// desktop's banners and window lists name what is waiting), modal, kept above, centred.
// On X11 it is transient for `owner` (brought back first by the caller); on Wayland it is
// a top-level window of its own, since a transient of a minimised window stays hidden.
void SetUpUserDialog(Gtk::Dialog& dialog, Gtk::Window* owner, const Glib::ustring& title);

// Maps `dialog` with a fresh timestamp, so that it gets the keyboard (run() then only waits).
void PresentUserDialog(Gtk::Dialog& dialog);

}  // namespace tolvane
