// SPDX-License-Identifier: LGPL-2.1-or-later
// A command line run through /bin/sh, for tests that call the system's tools (xprop, zbarimg,
// openssl, the project's scripts) and read what they print.
#pragma once
#include <string>

namespace testsupport {

struct CommandResult {
  int status = -1;     // the exit status; -1 when it could not run or did not exit
  std::string output;  // its standard output (redirect stderr in the line to have it too)
};

CommandResult RunCommand(const std::string& commandLine);

// The first line of the output, without its line end: the one line a tool printed.
std::string FirstLineOf(const CommandResult& result);

}  // namespace testsupport
