// SPDX-License-Identifier: LGPL-2.1-or-later
// --help and --version: answered before the toolkit opens a display, so that both work
// from a terminal without a desktop (over ssh, in a package check).
#pragma once

namespace tolvane {

// When the command line asks for the help text or the version, prints it to standard
// output and returns the exit status (0); returns -1 when it asks for neither.
int AnswerInformationOptions(int argc, char* argv[], const char* version);

}  // namespace tolvane
