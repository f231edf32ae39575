// SPDX-License-Identifier: LGPL-2.1-or-later
// The dialogs a service request waits on (warning, PIN, confirmation) stay above the
// application the user works in, as a real window manager sees them: it reports the dialog
// kept above, and when the user brings the other application's window to the front (a
// click on it in the task bar), the dialog is still stacked over it. Each dialog is shown
// the way a request shows it: handed from a worker thread to the GUI thread.
#include <gtest/gtest.h>
#include <gtkmm/messagedialog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CApp.h"
#include "ChildProcess.h"
#include "CommandOutput.h"
#include "ServiceDialogs.h"
#include "UiTestSupport.h"

// Xlib's macros clash with the toolkit's headers: after them.
#include <gdk/gdkx.h>

namespace {

// The output of a short X client (xprop, xdotool); "" when it could not run.
std::string Output(const std::string& command) {
  return testsupport::RunCommand(command + " 2>/dev/null").output;
}

bool Installed(const char* program) {
  return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// The window ids in a root window property that lists windows, in its order.
std::vector<unsigned long> WindowList(const char* property) {
  const std::string text = Output(std::string("xprop -root ") + property);
  std::vector<unsigned long> ids;
  const std::regex id("0x[0-9a-f]+");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), id); it != std::sregex_iterator(); ++it) {
    ids.push_back(std::stoul(it->str(), nullptr, 16));
  }
  return ids;
}

std::string Hex(unsigned long id) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "0x%lx", id);
  return buf;
}

// What the window manager told about a dialog while it was up.
struct Seen {
  bool shown = false;        // mapped and managed (in the stacking list)
  bool reportedAbove = false;  // _NET_WM_STATE_ABOVE on the dialog
  bool otherActive = false;  // the other application's window had been brought to the front
  bool dialogOnTop = false;  // the dialog then stacked over it
  std::string stacking;      // the stacking list at that moment, for the failure message
};

constexpr const char kOtherTitle[] = "tlv-otra-aplicacion";

class UserDialogsAbove : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"xfwm4", "xprop", "xdotool", "xmessage"}) {
      if (!Installed(p)) GTEST_SKIP() << p << " is not installed";
    }
    EnsureGtk();
    app.Initialize();  // the dialogs leave their outcome in it
    wm = std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{"xfwm4", "--replace", "--compositor=off"});
    ASSERT_TRUE(PumpUntil([] { return Output("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") !=
                                      std::string::npos; }, 30))
        << "the window manager did not take the screen";
    other = std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{"xmessage", "-title", kOtherTitle, "-geometry", "600x400+0+0", "otra aplicación"});
    ASSERT_TRUE(PumpUntil([this] { return (otherId = OtherWindow()) != 0; }, 30)) << "the other window did not map";
  }

  // The other application's managed window.
  unsigned long OtherWindow() {
    const std::vector<unsigned long> managed = WindowList("_NET_CLIENT_LIST");
    std::istringstream found(Output(std::string("xdotool search --name '^") + kOtherTitle + "$'"));
    for (unsigned long id; found >> id;) {
      if (std::find(managed.begin(), managed.end(), id) != managed.end()) return id;
    }
    return 0;
  }

  // The service's dialog on screen, once it is mapped (0 until then).
  static unsigned long DialogOnScreen() {
    for (Gtk::Window* w : Gtk::Window::list_toplevels()) {
      auto* dialog = dynamic_cast<Gtk::MessageDialog*>(w);
      GdkWindow* native = dialog && dialog->get_mapped() ? gtk_widget_get_window(GTK_WIDGET(dialog->gobj())) : nullptr;
      if (native && GDK_IS_X11_WINDOW(native)) return gdk_x11_window_get_xid(native);
    }
    return 0;
  }

  static void CloseDialogOnScreen() {
    for (Gtk::Window* w : Gtk::Window::list_toplevels()) {
      if (auto* dialog = dynamic_cast<Gtk::MessageDialog*>(w)) dialog->response(Gtk::RESPONSE_CANCEL);
    }
  }

  // Runs `ask` on a worker, as a request does, and watches its dialog from the GUI thread
  // (a timer, since the dialog runs a loop of its own): once the window manager manages
  // it, the other window is activated as a task bar click does, and the stacking is read;
  // then the dialog is cancelled.
  Seen Watch(const std::function<void()>& ask) {
    Seen seen;
    std::atomic<bool> done{false};
    std::thread worker([&] {
      ask();
      done = true;
    });
    // The watchdog lives here too: while the dialog runs, the loop below is not polled.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto nextActivation = std::chrono::steady_clock::now();
    std::vector<unsigned long> lastStacking;
    auto look = Glib::signal_timeout().connect(
        [&] {
          if (std::chrono::steady_clock::now() > giveUp) {
            CloseDialogOnScreen();
            return false;
          }
          const unsigned long dialog = DialogOnScreen();
          const std::vector<unsigned long> stacking = WindowList("_NET_CLIENT_LIST_STACKING");
          if (!dialog || std::find(stacking.begin(), stacking.end(), dialog) == stacking.end()) return true;
          seen.shown = true;
          const std::vector<unsigned long> active = WindowList("_NET_ACTIVE_WINDOW");
          if (active.empty() || active[0] != otherId) {
            // Clicked again while the dialog still takes the focus it asked for at its start.
            if (std::chrono::steady_clock::now() >= nextActivation) {
              std::system(("xdotool windowactivate " + Hex(otherId) + " >/dev/null 2>&1").c_str());
              nextActivation = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
            }
            return true;
          }
          seen.otherActive = true;
          // The stacking read on two ticks in a row, after the activation: the window
          // manager has finished restacking.
          const std::vector<unsigned long> settled = WindowList("_NET_CLIENT_LIST_STACKING");
          if (settled != lastStacking) {
            lastStacking = settled;
            return true;
          }
          seen.reportedAbove =
              Output("xprop -id " + Hex(dialog) + " _NET_WM_STATE").find("_NET_WM_STATE_ABOVE") != std::string::npos;
          const auto d = std::find(settled.begin(), settled.end(), dialog);
          const auto o = std::find(settled.begin(), settled.end(), otherId);
          seen.dialogOnTop = o != settled.end() && d != settled.end() && d > o;
          for (unsigned long id : settled) {
            seen.stacking += Hex(id) + (id == dialog ? "(dialog) " : id == otherId ? "(other) " : " ");
          }
          CloseDialogOnScreen();
          return false;
        },
        50);
    if (!PumpUntil([&] { return done.load(); }, 60)) {
      look.disconnect();
      CloseDialogOnScreen();
      PumpUntil([&] { return done.load(); }, 10);
    }
    look.disconnect();
    worker.join();
    return seen;
  }

  CApp app;
  tolvane::DialogPromptsInstalled prompts;  // the dialogs the program installs at start-up
  std::unique_ptr<testsupport::ChildProcess> wm, other;
  unsigned long otherId = 0;
};

TEST_F(UserDialogsAbove, StayOverTheApplicationTheUserBringsToTheFront) {
  const struct {
    const char* what;
    std::function<void()> ask;
  } dialogs[] = {
      {"warning", [] { WarnUser(kCardAbsentText); }},
      {"PIN", [] { AskPin(-1); }},
      {"confirmation", [] { AskConfirmation(); }},
  };
  for (const auto& d : dialogs) {
    SCOPED_TRACE(d.what);
    const Seen seen = Watch(d.ask);
    ASSERT_TRUE(seen.shown) << "the window manager never managed the dialog";
    EXPECT_TRUE(seen.reportedAbove) << "the window manager does not keep the dialog above";
    ASSERT_TRUE(seen.otherActive) << "the other window was never brought to the front";
    EXPECT_TRUE(seen.dialogOnTop) << "stacking, bottom to top: " << seen.stacking;
    EXPECT_EQ(wm->Wait(0), -1) << "the window manager ended";
  }
}

}  // namespace
