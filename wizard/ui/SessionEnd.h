// SPDX-License-Identifier: LGPL-2.1-or-later
// The end of the user's session under a running wizard (a logout): SIGTERM, SIGINT and SIGHUP,
// the session bus going away, and the display going away. Each ends the run as the exit
// question's OK does (service stopped, socket removed, close command to the phone, transport
// destroyed, settings written), on the GUI thread, and within a bound however dead the link.
#pragma once
#include <gtkmm/application.h>

class CApp;
class CDlgWizard;

namespace tolvane {

// GUI thread, once the application is registered and its window exists. `app` and `wizard`
// outlive the run.
void EndRunWithSession(const Glib::RefPtr<Gtk::Application>& application, CApp& app,
                       CDlgWizard& wizard);

}  // namespace tolvane
