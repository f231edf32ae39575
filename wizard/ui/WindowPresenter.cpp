// SPDX-License-Identifier: LGPL-2.1-or-later
#include "WindowPresenter.h"

#include <atkmm/object.h>
#include <gdk/gdk.h>

#include <memory>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace tolvane {

// Puts windows in front of the user by the means each display system allows. OnWayland decides
// both the timestamp and whether a dialog is tied to its owner. A dialog goes through
// SetUpUserDialog before PresentUserDialog, so its hints and position are set when it is mapped.
bool OnWayland(Gtk::Widget& widget) {
#ifdef GDK_WINDOWING_WAYLAND
  return GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(widget.gobj()));
#else
  (void)widget;
  return false;
#endif
}

guint32 FreshTimestamp(Gtk::Window& window) {
#ifdef GDK_WINDOWING_X11
  if (OnWayland(window)) return GDK_CURRENT_TIME;
  // The server time is asked for through a native window, which exists only once the widget is
  // realized; a dialog not yet shown has none.
  if (!window.get_realized()) gtk_widget_realize(GTK_WIDGET(window.gobj()));
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window.gobj()));
  if (native && GDK_IS_X11_WINDOW(native)) return gdk_x11_get_server_time(native);
#else
  (void)window;
#endif
  return GDK_CURRENT_TIME;
}

Gtk::Window* AnotherWindowShown(Gtk::Window& window) {
  for (Gtk::Window* other : Gtk::Window::list_toplevels()) {
    if (other != &window && other->get_type_hint() != Gdk::WINDOW_TYPE_HINT_TOOLTIP &&
        other->get_visible() && other->property_type() == Gtk::WINDOW_TOPLEVEL) {
      return other;
    }
  }
  return nullptr;
}

// A message dialog's accessible is named after its kind ("Pregunta", "Advertencia") unless
// it is given a name: a screen reader then announces the kind instead of the question.
void NameForReaders(Gtk::Window& window, const Glib::ustring& title) {
  if (auto accessible = window.get_accessible()) accessible->set_name(title);
}

void BringBack(Gtk::Window& window) {
  window.deiconify();
  window.present(FreshTimestamp(window));
}

void SetUpUserDialog(Gtk::Dialog& dialog, Gtk::Window* owner, const Glib::ustring& title) {
  dialog.set_title(title);
  NameForReaders(dialog, title);
  dialog.set_modal(true);
  dialog.set_keep_above(true);
  if (owner && !OnWayland(dialog)) {
    dialog.set_transient_for(*owner);
    dialog.set_position(Gtk::WIN_POS_CENTER_ON_PARENT);
  } else {
    dialog.unset_transient_for();
    dialog.set_position(Gtk::WIN_POS_CENTER);
  }
}

void PresentUserDialog(Gtk::Dialog& dialog) {
  // Asked once more when it is on screen: a window manager that was still handing focus
  // back to the wizard (a dialog closed just before) may have mapped it without focus.
  auto once = std::make_shared<sigc::connection>();
  *once = dialog.signal_map_event().connect(
      [&dialog, once](GdkEventAny*) {
        // Disconnecting first limits the second request to one mapping; the shared pointer lets
        // the handler reach its own connection.
        once->disconnect();
        dialog.present(FreshTimestamp(dialog));
        return false;
      },
      true);
  dialog.present(FreshTimestamp(dialog));
}

}  // namespace tolvane
