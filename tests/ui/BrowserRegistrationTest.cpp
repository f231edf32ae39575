// SPDX-License-Identifier: LGPL-2.1-or-later
// The wizard's registration in the browsers: it runs the registration command at start and
// again when a watched profile list changes, and the final page asks to restart once every
// browser that the command reports as open when it got the module. The command here is a
// stand-in script that answers as the real one does.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "BrowserRegistration.h"
#include "CDlgWizard.h"
#include "ResultCodes.h"
#include "UiTestSupport.h"

namespace {

// The stand-in: --watch-list names one file; each --auto run is counted, and reports
// Firefox open on the first run and Chromium on the later ones.
void WriteCommand(const std::string& path, const std::string& home) {
  std::ofstream out(path);
  out << "#!/bin/bash\n"
         "case \"$1\" in\n"
         "  --watch-list) echo '" << home << "/profiles.ini' ;;\n"
         "  --auto)\n"
         "    echo x >>'" << home << "/runs'\n"
         "    if [ \"$(wc -l <'" << home << "/runs')\" -eq 1 ]; then\n"
         "      echo 'Firefox profile /p: registered \"Tolvane\" (/m)'\n"
         "      echo 'restart: Firefox (it was open: close it and start it again once)'\n"
         "    else\n"
         "      echo 'restart: Chromium (it was open: close it and start it again once)'\n"
         "    fi ;;\n"
         "esac\n";
  out.close();
  ::chmod(path.c_str(), 0755);
}

int Runs(const TempHome& home) {
  std::ifstream in(home.File("runs"));
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

bool Contains(const Glib::ustring& text, const std::string& part) {
  return text.raw().find(part) != std::string::npos;
}

constexpr const char kFirefoxOnly[] =
    "Cierre Firefox y vuelva a abrirlo una vez: estaba abierto cuando se añadió el módulo de "
    "Tolvane y hasta entonces no verá sus certificados.";
constexpr const char kBoth[] =
    "Cierre Chromium y Firefox y vuelva a abrirlos una vez: estaban abiertos cuando se añadió "
    "el módulo de Tolvane y hasta entonces no verán sus certificados.";

struct Outcome {
  uint32_t code;
  bool noticeOnHint;     // success: under the hint
  bool noticeOnMessage;  // a warning: under the warning
};

}  // namespace

TEST(BrowserRegistration, FinalPageAsksToRestartTheBrowsersThatWereOpen) {
  EnsureGtk();
  TempHome home;
  WriteCommand(home.File("register"), home.Path());
  ::setenv("TOLVANE_REGISTER_NSS", home.File("register").c_str(), 1);

  const Outcome outcomes[] = {{tolvane::RESULT_OK, true, false},
                              {tolvane::RESULT_CERT_UNVERIFIED, false, true},
                              {tolvane::RESULT_NO_DEVICE, false, false}};
  auto application =
      Gtk::Application::create("org.tolvane.RegistrationTest", Gio::APPLICATION_NON_UNIQUE);
  ASSERT_TRUE(application->register_application());
  for (const Outcome& o : outcomes) {
    SCOPED_TRACE(testing::Message() << "code 0x" << std::hex << o.code);
    ::unlink(home.File("runs").c_str());
    ::unlink(home.File("profiles.ini").c_str());
    CDlgWizard wizard;
    application->add_window(wizard);
    const Glib::ustring hint = wizard.finalHintLabel.get_text();
    {
      BrowserRegistration registration;
      registration.Start(application);
      ASSERT_EQ(BrowserRegistration::Of(wizard), &registration);
      ASSERT_TRUE(PumpUntil([&] { return registration.BrowsersToRestart().size() == 1; }, 20));

      wizard.result = o.code;
      wizard.ShowOutcome();
      const Glib::ustring message = wizard.finalMessageLabel.get_text();
      EXPECT_EQ(Contains(wizard.finalHintLabel.get_text(), kFirefoxOnly), o.noticeOnHint);
      EXPECT_EQ(Contains(message, kFirefoxOnly), o.noticeOnMessage);
      if (o.noticeOnHint) {
        EXPECT_EQ(wizard.finalHintLabel.get_text(), hint + "\n\n" + kFirefoxOnly);
      }

      // A browser makes a profile while the wizard runs: one more run, one more browser.
      std::ofstream(home.File("profiles.ini")) << "[Profile0]\nPath=new.default\n";
      ASSERT_TRUE(PumpUntil([&] { return registration.BrowsersToRestart().size() == 2; }, 30));
      EXPECT_EQ(Runs(home), 2);
      EXPECT_EQ(Contains(wizard.finalHintLabel.get_text(), kBoth), o.noticeOnHint);
      EXPECT_EQ(Contains(wizard.finalMessageLabel.get_text(), kBoth), o.noticeOnMessage);
      if (!o.noticeOnHint && !o.noticeOnMessage) {
        EXPECT_EQ(wizard.finalMessageLabel.get_text(), message);
      }
    }
    EXPECT_EQ(BrowserRegistration::Of(wizard), nullptr);
    application->remove_window(wizard);
  }
  ::unsetenv("TOLVANE_REGISTER_NSS");
}

TEST(BrowserRegistration, OffWithoutTheCommand) {
  EnsureGtk();
  TempHome home;  // nothing installed next to the test program either
  ::unsetenv("TOLVANE_REGISTER_NSS");
  auto application = Gtk::Application::create("org.tolvane.RegistrationTestOff",
                                              Gio::APPLICATION_NON_UNIQUE);
  ASSERT_TRUE(application->register_application());
  CDlgWizard wizard;
  application->add_window(wizard);
  BrowserRegistration registration;
  registration.Start(application);
  EXPECT_EQ(BrowserRegistration::Of(wizard), nullptr);
  PumpPending();
  EXPECT_TRUE(registration.BrowsersToRestart().empty());
  application->remove_window(wizard);
}
