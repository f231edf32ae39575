// SPDX-License-Identifier: LGPL-2.1-or-later
#include "TempFolder.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace testsupport {

TempFolder::TempFolder(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + ".XXXXXX";
  // mkdtemp fills in the X's in place; if it fails, path_ stays empty and the destructor removes
  // nothing.
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

TempHome::TempHome(const std::string& prefix) : TempFolder(prefix) {
  const char* old = std::getenv("HOME");
  hadHome_ = old != nullptr;
  // Copied before setenv, which may invalidate the pointer from getenv; hadHome_ tells an unset
  // HOME from an empty one.
  if (old) oldHome_ = old;
  ::setenv("HOME", Path().c_str(), 1);
}

TempHome::~TempHome() {
  if (hadHome_) {
    ::setenv("HOME", oldHome_.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

}  // namespace testsupport
