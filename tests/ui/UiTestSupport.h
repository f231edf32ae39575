// SPDX-License-Identifier: LGPL-2.1-or-later
// Helpers for the wizard's in-process tests: the toolkit started once, bounded main-loop
// pumping, a private HOME, and a transport whose pairing the test scripts.
#pragma once
#include <gtkmm/application.h>
#include <glibmm/main.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include "CInterface.h"
#include "TempFolder.h"

// Starts the toolkit once per process (the display comes from the test's Xvfb).
inline void EnsureGtk() {
  static Glib::RefPtr<Gtk::Application> application = [] {
    static char name[] = "ui_tests";
    static char* args[] = {name, nullptr};
    int argc = 1;
    char** argv = args;
    return Gtk::Application::create(argc, argv, "org.tolvane.UiTests",
                                     Gio::APPLICATION_NON_UNIQUE);
  }();
}

// As a fixture's first member: the toolkit is up before any widget member is built.
struct GtkReady {
  GtkReady() { EnsureGtk(); }
};

// Runs the main loop until `done` holds or `seconds` have passed; returns `done()`.
inline bool PumpUntil(const std::function<bool()>& done, double seconds = 10.0) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(int(seconds * 1000));
  auto context = Glib::MainContext::get_default();
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!context->iteration(false)) g_usleep(2000);
  }
  return true;
}

inline void PumpPending() {
  auto context = Glib::MainContext::get_default();
  for (int i = 0; i < 1000 && context->iteration(false); ++i) {
  }
}

using testsupport::TempHome;

// A transport whose Connect runs the test's script; Cancel raises `cancelled`.
class ScriptedTransport final : public CInterface {
 public:
  explicit ScriptedTransport(std::function<uint32_t(char*, ScriptedTransport&)> script)
      : CInterface(242, 0), script_(std::move(script)) {}
  uint32_t Init() override { return 0; }
  void Destroy() override { delete this; }
  uint32_t Connect(char* deviceInfo) override { return script_(deviceInfo, *this); }
  void Cancel() override { cancelled = true; }
  void Close() override {}

  std::atomic<bool> cancelled{false};

 private:
  ~ScriptedTransport() = default;
  std::function<uint32_t(char*, ScriptedTransport&)> script_;
};
