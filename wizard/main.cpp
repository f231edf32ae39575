// SPDX-License-Identifier: LGPL-2.1-or-later
// TolvaneWizard: pairs the PC with the phone app, reads the card's certificates and then
// serves the PKCS#11 module until the user leaves.
#include <fcntl.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <gtkmm/application.h>

#include <cerrno>
#include <memory>

#include "BrowserRegistration.h"
#include "CApp.h"
#include "CDlgWizard.h"
#include "CoreDumpGuard.h"
#include "InformationOptions.h"
#include "ServiceDialogs.h"
#include "SessionEnd.h"
#include "ToolkitLanguage.h"

namespace {

// Started without standard input (or output), the first descriptors the program opens
// would take those numbers, and a later write meant for the terminal would land in a socket
// or a file. Park /dev/null on every standard descriptor that is not open.
void KeepStandardDescriptorsOpen() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int parked = ::open("/dev/null", O_RDWR);
    if (parked >= 0 && parked != fd) {
      ::dup2(parked, fd);
      ::close(parked);
    }
  }
}

// True when a wizard of this user already runs (the application identifier is taken on
// the session bus). Without a session bus every start is a wizard of its own.
bool AnotherWizardRuns(const Glib::RefPtr<Gtk::Application>& application) {
  try {
    return application->register_application() && application->is_remote();
  } catch (const Glib::Error&) {
    return false;
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  KeepSecretsOutOfCoreDumps();
  KeepStandardDescriptorsOpen();
  if (const int answered = tolvane::AnswerInformationOptions(argc, argv, TOLVANE_VERSION);
      answered >= 0) {
    return answered;
  }
  gtk_disable_setlocale();
  tolvane::UseSpanishToolkitTexts();

  auto application = Gtk::Application::create(argc, argv, "org.tolvane.TolvaneWizard",
                                              Gio::APPLICATION_FLAGS_NONE);
  // A second start hands over to the running wizard (which comes back to the front) and
  // ends, touching neither the phone link nor the settings file.
  if (AnotherWizardRuns(application)) return application->run();

  CApp app;
  // The service asks the person through the wizard's dialogs.
  tolvane::DialogPromptsInstalled prompts;
  app.Initialize();

  auto* wizard = new CDlgWizard();
  wizard->SetApp(&app);
  wizard->GetConfig();

  // Activated again by a second start: bring the wizard back. (This runs before the first
  // activation shows the wizard, and then leaves it to that.)
  application->signal_activate().connect([wizard] { wizard->ShowAgain(); });
  // A logout ends the run as the exit question's OK does.
  tolvane::EndRunWithSession(application, app, *wizard);

  // The module in the user's browsers: now, and for profiles made while the wizard runs.
  auto registration = std::make_unique<BrowserRegistration>();
  registration->Start(application);

  // Ends when the wizard is hidden by the leave or exit question.
  const int status = application->run(*wizard);
  registration.reset();  // before the wizard, whose final page it writes on

  app.Reset();
  app.DeleteCertificates();
  app.Finalize();

  delete wizard;  // saves the settings file
  application.reset();
  return status;
}
