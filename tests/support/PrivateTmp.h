// SPDX-License-Identifier: LGPL-2.1-or-later
// Gives the test process (and every process it starts) a /tmp of its own when the system
// allows it (a mount namespace; needs CAP_SYS_ADMIN), so that the service's fixed rendezvous
// socket is shared with nothing else running on the machine. Without it the tests still run;
// the CTest lock "service_socket" then keeps this project's own tests apart.
// A checkout or a build folder under /tmp stays reachable: each is mounted back into the new
// /tmp, from a handle opened before the old one was covered. Call it before any thread starts.
#pragma once
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace testsupport {

// The folder right below /tmp on the way to `path` ("/tmp/x" for "/tmp/x/build"), or "".
inline std::string FolderBelowTmp(const char* path) {
  char real[PATH_MAX];
  if (path == nullptr || ::realpath(path, real) == nullptr) return {};
  const std::string p = real;
  if (p.compare(0, 5, "/tmp/") != 0) return {};
  return p.substr(0, p.find('/', 5));
}

// The folders below /tmp that the tests read: the source and build trees (as the test
// launcher names them), the running program's folder and the working folder.
inline std::vector<std::string> FoldersToKeep() {
  char cwd[PATH_MAX];
  char exe[PATH_MAX] = {};
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  std::string exeDir = n > 0 ? std::string(exe, size_t(n)) : std::string();
  exeDir = exeDir.substr(0, exeDir.rfind('/') == std::string::npos ? 0 : exeDir.rfind('/'));
  const char* used[] = {std::getenv("TOLVANE_SOURCE_DIR"), std::getenv("TOLVANE_BUILD_DIR"),
                        exeDir.empty() ? nullptr : exeDir.c_str(), ::getcwd(cwd, sizeof(cwd))};
  std::vector<std::string> keep;
  for (const char* path : used) {
    const std::string folder = FolderBelowTmp(path);
    if (!folder.empty() && std::find(keep.begin(), keep.end(), folder) == keep.end()) keep.push_back(folder);
  }
  return keep;
}

inline bool UsePrivateTmp() {
  const std::vector<std::string> keep = FoldersToKeep();
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  // Opened inside the new namespace: a bind mount takes its source from the caller's own.
  std::vector<int> handles;
  for (const std::string& folder : keep) handles.push_back(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  bool ok = ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0;
  for (size_t i = 0; i < keep.size(); ++i) {
    if (ok) {
      const std::string handle = "/proc/self/fd/" + std::to_string(handles[i]);
      ok = handles[i] >= 0 && ::mkdir(keep[i].c_str(), 0755) == 0 &&
           ::mount(handle.c_str(), keep[i].c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
    }
    if (handles[i] >= 0) ::close(handles[i]);
  }
  return ok;
}

}  // namespace testsupport
