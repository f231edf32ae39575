// SPDX-License-Identifier: LGPL-2.1-or-later
// A fresh folder under /tmp for the life of the object, removed with everything in it; and
// the same as the process's HOME (the one before it comes back at the end).
#pragma once
#include <string>

namespace testsupport {

class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix = "tolvane-test");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class TempHome : public TempFolder {
 public:
  explicit TempHome(const std::string& prefix = "tolvane-home");
  ~TempHome();

 private:
  std::string oldHome_;
  bool hadHome_ = false;
};

}  // namespace testsupport
