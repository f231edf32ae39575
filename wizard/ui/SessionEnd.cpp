// SPDX-License-Identifier: LGPL-2.1-or-later
#include "SessionEnd.h"

#include <gdk/gdk.h>
#include <glib-unix.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "CApp.h"
#include "CDlgWizard.h"
// Last: Xlib's macros (None, Success, ...) would clash with the names above.
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif

namespace tolvane {

namespace {

// Set once, before any of the callbacks below can run; they all run on the GUI thread.
CApp* endingApp = nullptr;
CDlgWizard* endingWizard = nullptr;

// Nothing of the end may wait for ever (a link whose sends stall, a transport that does not
// close): past the bound the process ends all the same.
void BoundTheEnd() {
  static bool armed = false;
  if (armed) return;
  armed = true;
  const unsigned bound = endingApp ? endingApp->sessionEndBoundSeconds : 20;
  std::thread([bound] {
    std::this_thread::sleep_for(std::chrono::seconds(bound));
    ::_exit(1);
  }).detach();
}

void LeaveNow() {
  BoundTheEnd();
  if (endingWizard) endingWizard->LeaveForSessionEnd();
}

gboolean OnSignal(gpointer) {
  LeaveNow();
  return G_SOURCE_CONTINUE;  // a second signal meanwhile finds the wizard leaving already
}

#ifdef GDK_WINDOWING_X11
// The display is gone: no toolkit call can be made any more, and Xlib ends the process when
// this returns. What the end of the run does without a display is done here, on the GUI
// thread (Xlib's calls are made there), then the process ends.
int OnDisplayLost(Display*) {
  BoundTheEnd();
  if (endingApp) {
    endingApp->StopThread();
    endingApp->Reset();
    endingApp->DeleteCertificates();
  }
  if (endingWizard) endingWizard->SetConfig();
  ::_exit(0);
}
#endif

}  // namespace

void EndRunWithSession(const Glib::RefPtr<Gtk::Application>& application, CApp& app,
                       CDlgWizard& wizard) {
  endingApp = &app;
  endingWizard = &wizard;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, &OnSignal, nullptr);

  // By default the end of the bus connection raises SIGTERM; it is handled here directly.
  if (Glib::RefPtr<Gio::DBus::Connection> bus = application->get_dbus_connection()) {
    bus->set_exit_on_close(false);
    bus->signal_closed().connect(
        [](bool, const Glib::Error&) { LeaveNow(); });
  }

#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) XSetIOErrorHandler(&OnDisplayLost);
#endif
}

}  // namespace tolvane
