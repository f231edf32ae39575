// SPDX-License-Identifier: LGPL-2.1-or-later
// Where the tests find the source and build trees: from the environment the test launcher
// sets (TOLVANE_SOURCE_DIR, TOLVANE_BUILD_DIR), else the trees this build was configured with
// (a test program started by hand).
#pragma once
#include <string>

namespace testsupport {

// The variable's value, or `fallback` when it is unset or empty.
std::string EnvOr(const char* name, const std::string& fallback);
std::string Env(const char* name);

std::string BuildDir();
std::string SourceDir();

}  // namespace testsupport
