// SPDX-License-Identifier: LGPL-2.1-or-later
// A throw-away system user for tests of what another local user can and cannot do.
#pragma once
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

// A throw-away system user for the test's lifetime (made and removed as root only).
class TestUser {
 public:
  // `tag` tells apart several users of one test process.
  explicit TestUser(const std::string& tag = "") : name_("tlvrel" + tag + std::to_string(::getpid())) {
    const std::string add = "useradd --system --no-create-home --shell /usr/sbin/nologin " + name_ + " 2>/dev/null";
    if (std::system(add.c_str()) != 0) return;
    if (const passwd* pw = ::getpwnam(name_.c_str())) {
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
    }
  }
  ~TestUser() {
    if (uid_ != uid_t(-1)) std::system(("userdel " + name_ + " 2>/dev/null").c_str());
  }
  bool Made() const { return uid_ != uid_t(-1); }
  // The command line that runs `argv` as this user, without root's groups or capabilities.
  std::vector<std::string> As(const std::vector<std::string>& argv) const {
    std::vector<std::string> out = {"setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                                    "--clear-groups", "--inh-caps=-all", "--"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }
  uid_t Uid() const { return uid_; }
  gid_t Gid() const { return gid_; }

 private:
  std::string name_;
  uid_t uid_ = uid_t(-1);
  gid_t gid_ = gid_t(-1);
};

// Copies that any user can read and run of files from the source or build tree: a checkout
// may lie in a folder that only its owner can enter (root's home, a `mktemp -d` folder), and
// another user's process cannot even load the module there. The copies share one folder of
// their own under /tmp (several files of one tool stay side by side), which goes with this
// object.
class ReadableCopies {
 public:
  ReadableCopies() {
    char pattern[] = "/tmp/tlvcopies.XXXXXX";
    if (::mkdtemp(pattern) && ::chmod(pattern, 0755) == 0) dir_ = pattern;
  }
  ~ReadableCopies() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  ReadableCopies(const ReadableCopies&) = delete;
  ReadableCopies& operator=(const ReadableCopies&) = delete;

  // The copy of `file` (its mode kept, made readable by all), or "" when it cannot be made.
  std::string Add(const std::string& file) {
    if (dir_.empty()) return {};
    const std::filesystem::path from(file);
    const std::string to = dir_ + "/" + from.filename().string();
    std::error_code e;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, e);
    struct stat st {};
    if (e || ::stat(file.c_str(), &st) != 0 || ::chmod(to.c_str(), (st.st_mode & 07777) | 0444) != 0) return {};
    return to;
  }

 private:
  std::string dir_;
};
