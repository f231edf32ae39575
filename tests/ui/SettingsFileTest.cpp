// SPDX-License-Identifier: LGPL-2.1-or-later
// The settings file $HOME/tolvane.cfg as the wizard reads it at start and writes it at
// the end of the run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "CDlgWizard.h"
#include "TestFiles.h"
#include "UiTestSupport.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

// One settings file and what must come of it: the members from jump to usbPort are checked once
// GetConfig has read it, and writtenBack is compared with the whole file after the wizard is
// destroyed.
struct SettingsCase {
  const char* what;
  bool exists;
  std::string content;
  bool jump;
  uint32_t interfaceType;
  int32_t wifiPort;
  int32_t usbPort;
  std::string writtenBack;
};

// Puts spaces before tail until the text is total bytes long; tail must not be longer than total,
// or the unsigned subtraction wraps. "usbport=4321;" has 13 bytes, so a total of 260 gives 247
// spaces.
std::string Padded(const std::string& tail, size_t total) {
  return std::string(total - tail.size(), ' ') + tail;
}

}  // namespace

TEST(SettingsFile, ReadAndWrittenBack) {
  EnsureGtk();
  // A port line is written back when its key was read, whatever the value: "wifiport=abc;" gives
  // wifiport=0, while a missing key leaves the same port 0 and no line. In
  // "jumpintro;wifiport=8000;" both keys get 8000, which is neither 241 nor 242, so there is no
  // direct start. The text with a zero byte needs its length of 25 (14 + 1 + 10), as a plain
  // literal would end at that byte. The last case is 14 + 247 = 261 bytes.
  const SettingsCase cases[] = {
      {"no file", false, "", false, 242, 0, 9500, "jumpintro=0;\n"},
      {"direct start over USB", true, "jumpintro=241;", true, 241, 0, 9500, "jumpintro=241;\n"},
      {"direct start over WiFi", true, "jumpintro=242;\n", true, 242, 0, 9500, "jumpintro=242;\n"},
      {"unknown kind", true, "jumpintro=7;", false, 242, 0, 9500, "jumpintro=0;\n"},
      {"usb port kept", true, "usbport=555;", false, 242, 0, 555, "jumpintro=0;\nusbport=555;\n"},
      {"one line, any order", true, "wifiport=9000;jumpintro=242;", true, 242, 9000, 9500,
       "jumpintro=242;\nwifiport=9000;\n"},
      {"key without =, takes the next one", true, "jumpintro;wifiport=8000;", false, 242, 8000,
       9500, "jumpintro=0;\nwifiport=8000;\n"},
      {"first occurrence wins", true, "jumpintro=241;jumpintro=242;usbport=1;usbport=2;", true,
       241, 0, 1, "jumpintro=241;\nusbport=1;\n"},
      {"keys are case-sensitive", true, "JUMPINTRO=241;USBPORT=1;", false, 242, 0, 9500,
       "jumpintro=0;\n"},
      {"key inside a longer word", true, "myjumpintro=241", true, 241, 0, 9500, "jumpintro=241;\n"},
      {"white space and sign, no ';'", true, "wifiport= -12", false, 242, -12, 9500,
       "jumpintro=0;\nwifiport=-12;\n"},
      {"not a number reads 0", true, "wifiport=abc;", false, 242, 0, 9500,
       "jumpintro=0;\nwifiport=0;\n"},
      {"beyond 16 bits kept whole", true, "wifiport=70000;", false, 242, 70000, 9500,
       "jumpintro=0;\nwifiport=70000;\n"},
      {"out of range saturates", true, "usbport=99999999999999999999999;", false, 242, 0,
       2147483647, "jumpintro=0;\nusbport=2147483647;\n"},
      {"text ends at a zero byte", true, std::string("jumpintro=241;\0usbport=1;", 25), true, 241,
       0, 9500, "jumpintro=241;\n"},
      {"exactly 260 bytes read in full", true, Padded("usbport=4321;", 260), false, 242, 0, 4321,
       "jumpintro=0;\nusbport=4321;\n"},
      {"261 bytes ignored as a whole", true, "jumpintro=241;" + Padded("usbport=4321;", 247),
       false, 242, 0, 9500, "jumpintro=0;\n"},
  };
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new home for each case, so that the file written by one is not read by the next.
    TempHome home;
    const std::string file = home.File("tolvane.cfg");
    // Mode 0644 lets others read the file beforehand, so the 0600 expected below shows that
    // writing it also narrows an existing file's mode.
    if (c.exists) {
      WriteFile(file, c.content);
      ::chmod(file.c_str(), 0644);
    }
    {
      // The inner scope destroys the wizard, and so writes the file, before it is read back.
      CDlgWizard wizard;
      wizard.GetConfig();
      EXPECT_EQ(jumpIntro, c.jump);
      EXPECT_EQ(wizard.interfaceType, c.interfaceType);
      EXPECT_EQ(wizard.wifiPort, c.wifiPort);
      EXPECT_EQ(wizard.usbPort, c.usbPort);
    }  // the wizard writes the file when it goes
    EXPECT_EQ(ReadFile(file), c.writtenBack);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the owner's alone, also when it was open to others";
  }
}

// The jumpintro line follows the window: the show-directly box and the connection buttons.
TEST(SettingsFile, FollowsTheUsersChoices) {
  EnsureGtk();
  TempHome home;
  {
    CDlgWizard wizard;
    wizard.GetConfig();
    wizard.usbButton.clicked();
    wizard.wifiButton.clicked();
    wizard.usbButton.clicked();
    EXPECT_EQ(wizard.interfaceType, 241u);
    wizard.showDirectlyCheck.clicked();
    EXPECT_TRUE(jumpIntro);
  }
  EXPECT_EQ(ReadFile(home.File("tolvane.cfg")), "jumpintro=241;\n");
  {
    CDlgWizard wizard;
    wizard.GetConfig();
    EXPECT_TRUE(jumpIntro);
    // A click toggles the box, so it is ticked first to make the click end unticked whatever state
    // it started in.
    wizard.showDirectlyCheck.set_active(true);
    wizard.showDirectlyCheck.clicked();  // unticked
    EXPECT_FALSE(jumpIntro);
  }
  EXPECT_EQ(ReadFile(home.File("tolvane.cfg")), "jumpintro=0;\n");
}

TEST(SettingsFile, NoHomeMeansDefaultsAndNoFile) {
  EnsureGtk();
  TempHome home;
  // The file is planted while its values differ from the defaults, so reading it or writing over
  // it would both show.
  WriteFile(home.File("tolvane.cfg"), "jumpintro=241;");
  ::unsetenv("HOME");
  {
    CDlgWizard wizard;
    wizard.GetConfig();
    EXPECT_FALSE(jumpIntro);
    EXPECT_EQ(wizard.interfaceType, 242u);
  }
  EXPECT_EQ(ReadFile(home.File("tolvane.cfg")), "jumpintro=241;") << "left alone";
}
