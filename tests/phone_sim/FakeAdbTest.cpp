// SPDX-License-Identifier: LGPL-2.1-or-later
// The stand-in adb: listings for each state, the switch to "device" after N listings, the
// other three command lines, and the log of every command line.
#include <gtest/gtest.h>

#include "SimTestSupport.h"

using namespace simtest;

namespace {

struct Step {
  std::string args;
  std::string output;
  int status;
};

const std::string kHeader = "List of devices attached\n";
// Listing("offline") is the header line, then the serial, a tab and "offline", then an empty line.
std::string Listing(const std::string& state) { return kHeader + "emulator-5554\t" + state + "\n\n"; }

}  // namespace

TEST(FakeAdbTest, StatesListingsAndLog) {
  const std::string adb = SourceDir() + "/tools/fake-adb/adb";
  const struct {
    const char* what;
    const char* state;  // nullptr: no state file
    std::vector<Step> steps;
  } cases[] = {
      {"no state file is a ready phone", nullptr, {{"devices", Listing("device"), 0}}},
      {"device, the whole pairing sequence",
       "device\n",
       {{"start-server", "", 0},
        {"devices", Listing("device"), 0},
        {"forward tcp:9500 tcp:9500", "", 0},
        {"kill-server", "", 0}}},
      {"unauthorized stays so", "unauthorized\n", {{"devices", Listing("unauthorized"), 0}, {"devices", Listing("unauthorized"), 0}}},
      {"offline", "offline\n", {{"devices", Listing("offline"), 0}, {"forward tcp:1 tcp:1", "", 1}}},
      {"no phone", "none\n", {{"devices", kHeader + "\n", 0}}},
      {"allowed after two listings",
       "unauthorized\nauthorize-after=2\n",
       {{"devices", Listing("unauthorized"), 0},
        {"devices", Listing("unauthorized"), 0},
        {"devices", Listing("device"), 0},
        {"forward tcp:9501 tcp:9501", "", 0}}},
      {"malformed command lines are refused",
       "device\n",
       {{"forward tcp:x tcp:1", "", 1}, {"shell ls", "", 1}, {"devices -l", "", 1}}},
      {"unknown state", "charging\n", {{"devices", "", 1}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    TempDir dir;
    // A null state leaves the folder without a state file, which is a different input from an
    // empty file.
    if (k.state) WriteText(dir.File("state"), k.state);
    std::string expectedLog;
    for (const Step& s : k.steps) {
      std::string out;
      // The arguments are left unquoted so that the shell splits them: "forward tcp:9500 tcp:9500"
      // arrives as three.
      EXPECT_EQ(RunShell("FAKE_ADB_DIR='" + dir.Path() + "' '" + adb + "' " + s.args + " 2>/dev/null", out),
                s.status)
          << s.args;
      EXPECT_EQ(out, s.output) << s.args;
      // Added whatever the status was, so refused lines such as "shell ls" must be logged too.
      expectedLog += "adb " + s.args + "\n";
    }
    EXPECT_EQ(ReadText(dir.File("log")), expectedLog);
  }
}

TEST(FakeAdbTest, DefaultFolderIsUnderHome) {
  TempDir home;
  std::string out;
  // The variable is removed because the caller's environment may set it, and HOME is replaced to
  // keep the run out of the real home folder.
  ASSERT_EQ(RunShell("env -u FAKE_ADB_DIR HOME='" + home.Path() + "' '" + SourceDir() +
                         "/tools/fake-adb/adb' start-server",
                     out),
            0);
  EXPECT_EQ(ReadText(home.File(".fake-adb/log")), "adb start-server\n");
}
