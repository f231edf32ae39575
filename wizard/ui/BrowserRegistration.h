// SPDX-License-Identifier: LGPL-2.1-or-later
// Keeps the module registered in the user's browsers while the wizard runs: it runs
// tolvane-register-nss --auto at start and again whenever a browser writes a new profile
// list (a profile made since login, or Firefox opened for the first time after pairing),
// and remembers which browsers were open when they got the module, for the final page.
#pragma once
#include <giomm/filemonitor.h>
#include <glibmm/main.h>
#include <gtkmm/application.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include <set>
#include <string>
#include <vector>

class BrowserRegistration {
 public:
  BrowserRegistration() = default;
  ~BrowserRegistration();
  BrowserRegistration(const BrowserRegistration&) = delete;
  BrowserRegistration& operator=(const BrowserRegistration&) = delete;

  // GUI thread, once: the first run and the watches. Does nothing when the registration
  // command is not installed next to the program (nor named by TOLVANE_REGISTER_NSS). The
  // application carries a pointer to this object for Of() until it is destroyed.
  void Start(const Glib::RefPtr<Gtk::Application>& application);

  // The registration of the window's application, nullptr when none runs.
  static BrowserRegistration* Of(Gtk::Window& window);

  // Shows on `label` its present text followed by the restart notice, now and whenever a
  // later run adds a browser to restart. The label must outlive this object.
  void NoteRestartsOn(Gtk::Label& label);

  // The browsers that were open when they got the module, and the sentence that asks to
  // restart them ("" when there is none).
  const std::set<std::string>& BrowsersToRestart() const { return restart_; }
  std::string RestartNotice() const;

 private:
  void Watch(const std::vector<std::string>& files);
  void OnChange(const Glib::RefPtr<Gio::File>&, const Glib::RefPtr<Gio::File>&,
                Gio::FileMonitorEvent event);
  void Later(unsigned milliseconds);
  void Run();
  bool OnOutput(Glib::IOCondition condition);
  void OnExit(int status);
  void Finished();
  void ShowNotice();

  std::string command_;
  Glib::RefPtr<Gtk::Application> application_;
  std::vector<Glib::RefPtr<Gio::FileMonitor>> monitors_;
  sigc::connection timer_;
  sigc::connection outputWatch_;
  sigc::connection childWatch_;
  // One run at a time; a change seen during a run asks for another one after it.
  bool running_ = false;
  bool again_ = false;
  bool outputDone_ = false;
  bool exited_ = false;
  int exitStatus_ = 0;
  int outputFd_ = -1;
  std::string output_;
  // A profile that its browser is still making is tried again, a bounded number of times.
  unsigned retries_ = 0;
  std::set<std::string> restart_;
  Gtk::Label* noticeLabel_ = nullptr;
  Glib::ustring labelText_;
};
