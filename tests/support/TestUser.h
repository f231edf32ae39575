// SPDX-License-Identifier: LGPL-2.1-or-later
// A throw-away system user for tests of what another local user can and cannot do.
#pragma once
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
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
