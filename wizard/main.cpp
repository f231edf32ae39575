// TolvaneWizard: pairs the PC with the phone app, reads the card's certificates and then
// serves the PKCS#11 module until the user leaves.
#include <gtkmm/application.h>

#include "CApp.h"
#include "CDlgWizard.h"

int main(int argc, char* argv[]) {
  auto application = Gtk::Application::create(argc, argv, "org.tolvane.TolvaneWizard",
                                              Gio::APPLICATION_FLAGS_NONE);
  CApp app;
  app.Initialize();
  auto* wizard = new CDlgWizard();
  wizard->SetApp(&app);
  const int status = application->run(*wizard);
  app.Reset();
  app.DeleteCertificates();
  app.Finalize();
  delete wizard;
  application.reset();
  return status;
}
