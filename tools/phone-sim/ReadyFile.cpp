// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ReadyFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "UniqueFd.h"

namespace phonesim {

bool WriteReadyFile(const std::string& path, uint16_t port) {
  if (path.empty()) return true;
  // Written aside and renamed, so a reader never finds it empty or half written.
  const std::string temp = path + ".tmp." + std::to_string(::getpid());
  const std::string text = std::to_string(port) + "\n";
  {
    tolvane::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.Valid() || ::write(fd.Get(), text.data(), text.size()) != ssize_t(text.size())) {
      ::unlink(temp.c_str());
      return false;
    }
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace phonesim
