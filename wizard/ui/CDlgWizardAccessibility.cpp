// SPDX-License-Identifier: LGPL-2.1-or-later
// What the window gives screen readers and low-vision users beyond the names set at
// construction: the message of whatever page shows (the page's accessible description,
// and said aloud as it shows), table headers as dark as the rest of the text, and a window
// kept within the screen when large text makes it grow.
#include <gdk/gdkkeysyms.h>
#include <gdkmm/monitor.h>
#include <gtkmm/accelgroup.h>
#include <gtkmm/button.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/treeviewcolumn.h>

#include <algorithm>

#include "CDlgWizard.h"
#include "GuiThread.h"

namespace {

// The page's own texts, top to bottom: the labels that show, but not those inside buttons
// and check boxes (the reader says those with the button itself).
void CollectTexts(Gtk::Widget& widget, Glib::ustring& text) {
  if (!widget.get_visible() || dynamic_cast<Gtk::Button*>(&widget)) return;
  if (auto* label = dynamic_cast<Gtk::Label*>(&widget)) {
    if (label->get_text().empty()) return;
    if (!text.empty()) text += " ";
    text += label->get_text();
    return;
  }
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
    for (Gtk::Widget* child : container->get_children()) CollectTexts(*child, text);
  }
}

// The theme draws column headers in a light grey (2.8:1 on white); the window's text
// colour gives them the contrast of the other texts, also while the window is inactive.
constexpr const char kHeaderCss[] =
    "button, button:backdrop, button label, button:backdrop label { color: #2e3436; }";

}  // namespace

void CDlgWizard::ConnectAccessibility() {
  add_action_widget(announcer);
  signal_prepare().connect(sigc::mem_fun(*this, &CDlgWizard::on_page_shown), true);
  signal_key_press_event().connect(sigc::mem_fun(*this, &CDlgWizard::on_window_key_press),
                                   false);
  signal_size_allocate().connect(sigc::mem_fun(*this, &CDlgWizard::on_window_size_allocate),
                                 true);
}

// Connected to the assistant's prepare signal: runs once the page's own preparation (its
// texts set or replaced) is done, whatever the page. A page skipped at once (the
// introduction when the wizard starts on the pairing page) is not described.
void CDlgWizard::on_page_shown(Gtk::Widget*) {
  if (pageDescription.connected()) return;
  pageDescription =
      Glib::signal_idle().connect(sigc::bind_return(
          sigc::mem_fun(*this, &CDlgWizard::DescribeShownPage), false));
}

// Escape leaves the wizard (the leave question) from every page, as closing the window
// does: the focused list or button would otherwise swallow it.
bool CDlgWizard::on_window_key_press(GdkEventKey* event) {
  if (event == nullptr || event->keyval != GDK_KEY_Escape ||
      (event->state & gtk_accelerator_get_default_mod_mask()) != 0) {
    return false;
  }
  on_assistant_cancel();
  return true;
}

// The window is centred for its size before its texts are laid out; large text (a higher
// font scale) then widens it past the screen's edge. Whenever its size changes it is moved
// back within the monitor's work area, centred there.
void CDlgWizard::on_window_size_allocate(Gtk::Allocation&) {
  int width = 0, height = 0;
  get_size(width, height);
  auto window = get_window();
  if (!window || (width == keptWidth && height == keptHeight)) return;
  keptWidth = width;
  keptHeight = height;
  auto display = get_display();
  auto monitor = display ? display->get_monitor_at_window(window) : Glib::RefPtr<Gdk::Monitor>();
  if (!monitor) return;
  Gdk::Rectangle area;
  monitor->get_workarea(area);
  int x = 0, y = 0;
  get_position(x, y);
  const Gdk::Rectangle frame = [&] {
    Gdk::Rectangle r;
    window->get_frame_extents(r);
    return r;
  }();
  const int outerWidth = std::max(width, frame.get_width());
  const int outerHeight = std::max(height, frame.get_height());
  const bool inside = x >= area.get_x() && y >= area.get_y() &&
                      x + outerWidth <= area.get_x() + area.get_width() &&
                      y + outerHeight <= area.get_y() + area.get_height();
  if (inside) return;
  move(area.get_x() + std::max(0, (area.get_width() - outerWidth) / 2),
       area.get_y() + std::max(0, (area.get_height() - outerHeight) / 2));
}

// Focus lands on the assistant's buttons, not on the page's text: the page's message is
// made its accessible description and the window's (read with the window and the page),
// and said aloud.
void CDlgWizard::DescribeShownPage() {
  TOLVANE_ASSERT_GUI_THREAD();
  Gtk::Widget* page = get_nth_page(get_current_page());
  if (page == nullptr || !get_visible()) return;
  Glib::ustring text;
  CollectTexts(*page, text);
  const Glib::ustring title = get_page_title(*page);
  if (auto accessible = page->get_accessible()) {
    accessible->set_name(title);
    accessible->set_description(text);
  }
  if (auto accessible = get_accessible()) accessible->set_description(text);
  announcer.Say(title.empty() ? text : title + ". " + text);
  KeepKeyboardFocus();
}

// A page change can hide the button that had the keyboard (on a page of texts only, the
// focus then is nowhere and keys do nothing): it goes to the default button, else to the
// first widget that takes it.
void CDlgWizard::KeepKeyboardFocus() {
  Gtk::Widget* focus = get_focus();
  if (focus && focus->get_is_drawable() && focus->get_sensitive()) return;
  Gtk::Widget* fallback = get_default_widget();
  if (fallback && fallback->get_is_drawable() && fallback->get_sensitive() &&
      fallback->get_can_focus()) {
    fallback->grab_focus();
  } else {
    child_focus(Gtk::DIR_TAB_FORWARD);
  }
}

void CDlgWizard::StyleProgressHeaders() {
  auto css = Gtk::CssProvider::create();
  css->load_from_data(kHeaderCss);
  for (Gtk::TreeViewColumn* column : progressView.get_columns()) {
    if (Gtk::Widget* header = column->get_button()) {
      header->get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      if (auto* box = dynamic_cast<Gtk::Container*>(header)) {
        for (Gtk::Widget* child : box->get_children()) {
          child->get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        }
      }
    }
  }
}
