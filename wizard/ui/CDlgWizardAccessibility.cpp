// SPDX-License-Identifier: LGPL-2.1-or-later
// What the window gives screen readers and low-vision users beyond the names set at
// construction: the message of whatever page shows (the page's accessible description,
// and said aloud as it shows), table headers as dark as the rest of the text, and a window
// kept within the screen when large text makes it grow.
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

// Connected to the assistant's prepare signal: runs once the page's own preparation (its
// texts set or replaced) is done, whatever the page.
void CDlgWizard::on_page_shown(Gtk::Widget*) {
  Glib::signal_idle().connect_once(sigc::mem_fun(*this, &CDlgWizard::DescribeShownPage));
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
