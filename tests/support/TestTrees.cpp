// SPDX-License-Identifier: LGPL-2.1-or-later
#include "TestTrees.h"

#include <cstdlib>

namespace testsupport {

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

// With "" as the fallback, callers cannot tell an unset variable from an empty one.
std::string Env(const char* name) { return EnvOr(name, ""); }

// The environment is read on each call, so a later change takes effect.
std::string BuildDir() { return EnvOr("TOLVANE_BUILD_DIR", TOLVANE_TEST_BUILD_DIR); }
std::string SourceDir() { return EnvOr("TOLVANE_SOURCE_DIR", TOLVANE_TEST_SOURCE_DIR); }

}  // namespace testsupport
