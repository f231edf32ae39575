// TolvaneWizard: pairs the PC with the phone app, reads the card's certificates and then
// serves the PKCS#11 module until the user leaves.
#include <fcntl.h>
#include <unistd.h>

#include <gtkmm/application.h>

#include <cerrno>

#include "CApp.h"
#include "CDlgWizard.h"
#include "CoreDumpGuard.h"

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

}  // namespace

int main(int argc, char* argv[]) {
  KeepSecretsOutOfCoreDumps();
  KeepStandardDescriptorsOpen();

  auto application = Gtk::Application::create(argc, argv, "org.tolvane.TolvaneWizard",
                                              Gio::APPLICATION_FLAGS_NONE);
  CApp app;
  app.Initialize();

  auto* wizard = new CDlgWizard();
  wizard->SetApp(&app);
  wizard->GetConfig();

  // Ends when the wizard is hidden by the leave or exit question.
  const int status = application->run(*wizard);

  app.Reset();
  app.DeleteCertificates();
  app.Finalize();

  delete wizard;  // saves the settings file
  application.reset();
  return status;
}
