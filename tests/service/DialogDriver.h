// SPDX-License-Identifier: LGPL-2.1-or-later
// Answers the service's dialogs as a person would, on the GUI thread: a test runs the GLib
// main loop here while its client and phone run on other threads. Each dialog that comes
// up is recorded (its texts), then answered with the next scripted answer: text typed into
// its entry, then OK or Cancel pressed, or the window closed as the window manager would.
#pragma once
#include <gtk/gtk.h>
#include <gtkmm/button.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/entry.h>
#include <gtkmm/main.h>
#include <gtkmm/messagedialog.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <glibmm/main.h>

#include "ServiceDialogs.h"

struct SeenDialog {
  std::string primary;
  std::string secondary;
  Gtk::MessageType type = Gtk::MESSAGE_OTHER;
  bool hasEntry = false;
  // For the PIN dialog: whether the entry showed its text before, and after one and two
  // clicks on "Mostrar contraseña" (when the answer asked for the toggle).
  std::vector<bool> entryVisible;
};

struct DialogAnswer {
  enum Action { Ok, Cancel, CloseWindow };
  DialogAnswer(Action action = Ok, std::string typed = {}, bool toggleShow = false)
      : action(action), typed(std::move(typed)), toggleShow(toggleShow) {}
  Action action;
  std::string typed;  // typed into the entry first, if there is one
  bool toggleShow;    // click "Mostrar contraseña" twice first
};

class DialogDriver {
 public:
  DialogDriver() {
    static bool initialised = [] {
      gtk_init(nullptr, nullptr);
      Gtk::Main::init_gtkmm_internals();
      return true;
    }();
    (void)initialised;
  }

  void Answer(std::vector<DialogAnswer> answers) {
    answers_.insert(answers_.end(), answers.begin(), answers.end());
  }

  // Runs the main loop until `done()` holds or `ms` pass; dialogs are answered meanwhile.
  // `onTick`, if given, runs on every poll (on the GUI thread).
  bool RunUntil(const std::function<bool()>& done, int ms = 20000,
                const std::function<void()>& onTick = {}) {
    auto loop = Glib::MainLoop::create();
    bool reached = false;
    auto poll = Glib::signal_timeout().connect(
        [&] {
          AnswerDialogs();
          if (onTick) onTick();
          if (done()) {
            reached = true;
            loop->quit();
          }
          return true;
        },
        30);
    auto limit = Glib::signal_timeout().connect(
        [&] {
          loop->quit();
          return false;
        },
        ms);
    loop->run();
    poll.disconnect();
    limit.disconnect();
    return reached;
  }

  // Lets pending idle callbacks and events run for a moment.
  void Pump(int ms = 200) {
    RunUntil([] { return false; }, ms);
  }

  const std::vector<SeenDialog>& Seen() const { return seen_; }
  size_t Unanswered() const { return answers_.size(); }

 private:
  // The service asks through the wizard's dialogs, as in the program.
  tolvane::DialogPromptsInstalled prompts_;

  static void FindEntryAndCheck(Gtk::Widget& w, Gtk::Entry*& entry, Gtk::CheckButton*& check) {
    if (auto* e = dynamic_cast<Gtk::Entry*>(&w)) entry = e;
    if (auto* c = dynamic_cast<Gtk::CheckButton*>(&w)) check = c;
    if (auto* container = dynamic_cast<Gtk::Container*>(&w)) {
      for (Gtk::Widget* child : container->get_children()) FindEntryAndCheck(*child, entry, check);
    }
  }

  void AnswerDialogs() {
    for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
      auto* dialog = dynamic_cast<Gtk::MessageDialog*>(window);
      if (!dialog || !dialog->get_mapped()) continue;
      if (g_object_get_data(G_OBJECT(dialog->gobj()), "answered")) continue;
      if (answers_.empty()) continue;  // left on screen: the test sees it as unanswered
      g_object_set_data(G_OBJECT(dialog->gobj()), "answered", GINT_TO_POINTER(1));
      SeenDialog seen;
      seen.primary = dialog->property_text().get_value();
      seen.secondary = dialog->property_secondary_text().get_value();
      seen.type = dialog->property_message_type().get_value();
      Gtk::Entry* entry = nullptr;
      Gtk::CheckButton* check = nullptr;
      FindEntryAndCheck(*dialog, entry, check);
      seen.hasEntry = entry != nullptr;
      DialogAnswer answer = answers_.front();
      answers_.pop_front();
      if (entry && answer.toggleShow && check) {
        seen.entryVisible.push_back(entry->get_visibility());
        check->clicked();
        seen.entryVisible.push_back(entry->get_visibility());
        check->clicked();
        seen.entryVisible.push_back(entry->get_visibility());
      }
      if (entry) entry->set_text(answer.typed);
      seen_.push_back(seen);
      if (answer.action == DialogAnswer::CloseWindow) {
        dialog->close();  // a delete event, as from the window manager
        continue;
      }
      const int response = answer.action == DialogAnswer::Ok ? Gtk::RESPONSE_OK : Gtk::RESPONSE_CANCEL;
      if (auto* button = dynamic_cast<Gtk::Button*>(dialog->get_widget_for_response(response))) {
        button->clicked();
      }
    }
  }

  std::deque<DialogAnswer> answers_;
  std::vector<SeenDialog> seen_;
};
