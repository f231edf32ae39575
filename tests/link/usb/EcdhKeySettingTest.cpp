// SPDX-License-Identifier: LGPL-2.1-or-later
// The key file $HOME/tolvane_ecdh.key: which files are used and how each refusal reads.
#include <gtest/gtest.h>
#include <unistd.h>

#include "CommandOutput.h"
#include "EcdhKeySetting.h"
#include "ResultCodes.h"
#include "UsbTestSupport.h"

using namespace tolvane;
using namespace usbtest;

namespace {
// Runs ReadEcdhPrivateKey against key files in a temporary home directory and checks the result
// code together with what is left in the scalar: 32 bytes on success, none on failure. Each test
// creates its TempHome first, because the path is taken from HOME. The last test goes the whole
// way, from the script that writes the file, through reading it, to a key agreement that proves
// the printed point belongs to the stored scalar.
std::string Upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

TEST(EcdhKeySetting, PathIsBesideTheSettingsFile) {
  TempHome home;
  EXPECT_EQ(EcdhKeyFilePath(), home.File("tolvane_ecdh.key"));
  ::unsetenv("HOME");
  // The path follows HOME at each call and is not remembered. An empty path is then reported as a
  // missing file.
  EXPECT_EQ(EcdhKeyFilePath(), "");
  SecureBytes scalar;
  EXPECT_EQ(ReadEcdhPrivateKey(scalar), RESULT_KEYFILE_MISSING);
}

TEST(EcdhKeySetting, FileChecks) {
  TempHome home;
  const EcKey pc = EcKey::Generate();
  const std::string good = pc.ScalarHex();
  const std::string file = home.File("tolvane_ecdh.key");
  const std::string other = home.File("elsewhere.key");
  // A valid file with a valid mode, so the symbolic link pointing to it can only be refused for
  // being a link.
  WriteFile(other, good + "\n", 0600);

  enum Setup { Content, Missing, Symlink, Directory };
  // Accepted content is 64 hex digits in either case with at most one line feed. The row with 65
  // digits is as long as 64 digits plus a line feed, so size alone cannot tell them apart, and the
  // rows with "g" and a blank keep the length at 64. The number itself must be above 0 and below
  // the curve's order.
  struct Case {
    const char* what;
    Setup setup;
    std::string content;
    // Used by Content rows only. Modes 0600 and 0400 pass, while a single read or write bit for
    // group or others is enough for a refusal.
    mode_t mode;
    uint32_t expected;
  } cases[] = {
      {"good, with line feed", Content, good + "\n", 0600, RESULT_OK},
      {"good, no line feed, upper case", Content, Upper(good), 0400, RESULT_OK},
      {"missing", Missing, "", 0, RESULT_KEYFILE_MISSING},
      {"mode 644", Content, good + "\n", 0644, RESULT_KEYFILE_TOO_OPEN},
      {"mode 640 (group may read)", Content, good + "\n", 0640, RESULT_KEYFILE_TOO_OPEN},
      {"mode 604 (others may read)", Content, good + "\n", 0604, RESULT_KEYFILE_TOO_OPEN},
      {"mode 620 (group may write)", Content, good + "\n", 0620, RESULT_KEYFILE_TOO_OPEN},
      {"mode 602 (others may write)", Content, good + "\n", 0602, RESULT_KEYFILE_TOO_OPEN},
      {"symbolic link to a good file", Symlink, "", 0, RESULT_KEYFILE_UNREADABLE},
      {"a directory", Directory, "", 0, RESULT_KEYFILE_UNREADABLE},
      {"63 digits", Content, good.substr(1) + "\n", 0600, RESULT_KEYFILE_MALFORMED},
      {"65 digits", Content, good + "0", 0600, RESULT_KEYFILE_MALFORMED},
      {"two line feeds", Content, good + "\n\n", 0600, RESULT_KEYFILE_MALFORMED},
      {"not hex", Content, "g" + good.substr(1), 0600, RESULT_KEYFILE_MALFORMED},
      {"leading blank", Content, " " + good.substr(1), 0600, RESULT_KEYFILE_MALFORMED},
      {"empty", Content, "", 0600, RESULT_KEYFILE_MALFORMED},
      {"scalar 0", Content, std::string(64, '0'), 0600, RESULT_KEYFILE_MALFORMED},
      {"scalar above the order", Content, std::string(64, 'f'), 0600, RESULT_KEYFILE_MALFORMED},
  };
  for (const Case& c : cases) {
    // The previous row may have left a file, a link or a directory. For a link, remove_all takes
    // away the link and not its target, so elsewhere.key survives.
    std::filesystem::remove_all(file);
    switch (c.setup) {
      case Content:
        WriteFile(file, c.content, c.mode);
        break;
      case Missing:
        break;
      case Symlink:
        std::filesystem::create_symlink(other, file);
        break;
      case Directory:
        std::filesystem::create_directory(file);
        break;
    }
    // New for each row, so a size of 0 afterwards speaks for this call alone.
    SecureBytes scalar;
    EXPECT_EQ(ReadEcdhPrivateKey(scalar), c.expected) << c.what;
    if (c.expected == RESULT_OK) {
      ASSERT_EQ(scalar.Size(), 32u) << c.what;
      // Also holds for the upper-case row, which must give the same bytes.
      EXPECT_EQ(Hex(scalar.Data(), 32), good) << c.what;
    } else {
      EXPECT_EQ(scalar.Size(), 0u) << c.what << ": nothing kept on failure";
    }
  }
}

// A file of mode 600 that belongs to someone else is refused like an open one: whoever owns
// it may read it.
TEST(EcdhKeySetting, FileOfAnotherOwnerIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  TempHome home;
  const std::string file = home.File("tolvane_ecdh.key");
  WriteFile(file, EcKey::Generate().ScalarHex(), 0600);
  // Root can still open and read this file, so the refusal has to come from comparing the owner,
  // not from a failed open.
  ASSERT_EQ(::chown(file.c_str(), 4242, 4242), 0);
  SecureBytes scalar;
  EXPECT_EQ(ReadEcdhPrivateKey(scalar), RESULT_KEYFILE_TOO_OPEN);
  EXPECT_EQ(scalar.Size(), 0u);
}

// The script makes a file the wizard accepts and prints the public point that belongs to it.
TEST(EcdhKeySetting, ScriptMakesAUsableFileAndPrintsItsPoint) {
  TempHome home;
  const std::string script = SourceDir() + "/scripts/make-ecdh-key.sh";
  auto run = [&](const std::string& args) {
    return testsupport::RunCommand(script + " " + args + " 2>/dev/null").output;
  };
  const std::string point = run("");  // default: $HOME/tolvane_ecdh.key
  // 130 hex digits for 65 bytes, namely a format byte, 32 bytes of x and 32 of y, plus one closing
  // character.
  ASSERT_EQ(point.size(), 131u) << point;
  struct stat st {};
  ASSERT_EQ(::stat(EcdhKeyFilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  SecureBytes scalar;
  ASSERT_EQ(ReadEcdhPrivateKey(scalar), RESULT_OK);
  // A second run that made a new key would print another point.
  EXPECT_EQ(run(""), point) << "an existing file is kept and its point printed again";

  // The printed point is the scalar's: agreeing with it from the phone's side gives the
  // key the PC computes.
  const EcKey phone = EcKey::Generate();
  uint8_t key[32];
  uint32_t keyLength = sizeof(key);
  ASSERT_EQ(EcdhHandShake(key, &keyLength, phone.x.data(), phone.y.data(), 32, scalar), RESULT_OK);
  Bytes pcPoint;
  // Converts 65 pairs, from i = 0 to 128, and leaves out the last character. Byte 0 is the format
  // byte, so x starts at 1 and y at 33.
  for (size_t i = 0; i + 1 < 131; i += 2) pcPoint.push_back(uint8_t(std::stoi(point.substr(i, 2), nullptr, 16)));
  uint8_t pcX[32], pcY[32];
  std::memcpy(pcX, pcPoint.data() + 1, 32);
  std::memcpy(pcY, pcPoint.data() + 33, 32);
  SecureBytes phoneScalar(32);
  std::memcpy(phoneScalar.Data(), phone.scalar.data(), 32);
  uint8_t phoneKey[32];
  uint32_t phoneKeyLength = sizeof(phoneKey);
  ASSERT_EQ(EcdhHandShake(phoneKey, &phoneKeyLength, pcX, pcY, 32, phoneScalar), RESULT_OK);
  // Each side combined its own scalar with the other's point. The keys agree because the printed
  // point is the one derived from the scalar in the file.
  EXPECT_EQ(Hex(key, 32), Hex(phoneKey, 32));
}
