// SPDX-License-Identifier: LGPL-2.1-or-later
// The real service paired with the simulated phone, for tests that drive real PKCS#11
// applications against the module. Each test takes a private /tmp when it can (PrivateTmp.h).
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PrivateTmp.h"

extern char** environ;

namespace pkcs11test {

inline std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits (bounded) for a file to appear; its content, or "" on time-out.
inline std::string WaitForFile(const std::string& path, int ms) {
  for (int waited = 0; waited < ms; waited += 50) {
    if (::access(path.c_str(), R_OK) == 0) return ReadFile(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

// A child process, ended (TERM, then KILL) when released.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::string& logFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group: ended as a whole
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Child& operator=(Child&& o) noexcept {
    std::swap(pid_, o.pid_);
    return *this;
  }
  ~Child() { Stop(); }
  bool Running() const { return pid_ > 0; }

  void Stop(int graceMs = 5000) {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    for (int waited = 0; waited < graceMs; waited += 20) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        ::kill(-pid_, SIGKILL);  // what is left of its group
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

struct CommandResult {
  int status = -1;
  std::string output;
};

class PairedService : public ::testing::Test {
 protected:
  // answer: how the confirmation dialog is answered ("ok" or "cancel"); phoneOptions: more
  // options of the simulated phone (say, a delay before each of its replies); cardChanges:
  // lines that replace the card profile's own ("confirm=0").
  void StartService(const std::string& answer = "ok", const std::string& card = "card2.profile",
                    const std::vector<std::string>& phoneOptions = {},
                    const std::vector<std::string>& cardChanges = {}) {
    build = EnvOr("TOLVANE_BUILD_DIR", TOLVANE_BUILD_DIR_FALLBACK);
    source = EnvOr("TOLVANE_SOURCE_DIR", TOLVANE_SOURCE_DIR_FALLBACK);
    module = build + "/pkcs11/libtolvanepkcs11.so";
    testsupport::UsePrivateTmp();
    char pattern[] = "/tmp/tolvane-pkcs11-apps.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    ::setenv("HOME", dir.c_str(), 1);
    // The build makes a set of test cards; without it they are made here (slower).
    cards = build + "/test-cards";
    if (::access((cards + "/" + card).c_str(), R_OK) != 0) {
      cards = dir + "/cards";
      ASSERT_EQ(Run(source + "/scripts/make-test-cards.sh " + cards).status, 0) << "test cards";
    }
    std::string profile = cards + "/" + card;
    if (!cardChanges.empty()) profile = ChangedProfile(profile, cardChanges);
    host = Child({source + "/tests/support/with-xvfb.sh", build + "/tests/pkcs11/ServiceHost",
                  "--code-file", dir + "/code", "--ready-file", dir + "/ready", "--dialog-log",
                  dir + "/dialogs", "--answer", answer, "--timeout", "240"},
                 dir + "/host.log");
    std::string code = WaitForFile(dir + "/code", 30000);
    ASSERT_FALSE(code.empty()) << ReadFile(dir + "/host.log");
    code.erase(code.find_last_not_of("\n") + 1);
    std::vector<std::string> phoneArgv = {build + "/tools/phone-sim/tolvane-phone-sim", "--card", profile,
                                          "--pairing-code", code, "--timeout", "240", "--transcript",
                                          dir + "/transcript"};
    phoneArgv.insert(phoneArgv.end(), phoneOptions.begin(), phoneOptions.end());
    phone = Child(phoneArgv, dir + "/phone.log");
    std::string ready = WaitForFile(dir + "/ready", 30000);
    ASSERT_EQ(ready, "0 0\n") << ReadFile(dir + "/host.log") << ReadFile(dir + "/phone.log");
  }

  void TearDown() override {
    host.Stop();
    phone.Stop();
    if (!dir.empty()) Run("rm -rf '" + dir + "'");
  }

  // Runs a shell command line (bounded to 60 s), output and status.
  static CommandResult Run(const std::string& command) {
    CommandResult r;
    std::string line = "timeout -k 5 60 sh -c '" + Escape(command) + "' 2>&1";
    FILE* p = ::popen(line.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) r.output.append(buf, n);
    int status = ::pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }

  std::string Dialogs() const { return ReadFile(dir + "/dialogs"); }

  // A copy of a card profile in the test's folder, `changes` in place of its own lines of the
  // same keys, its files named absolutely.
  std::string ChangedProfile(const std::string& original, const std::vector<std::string>& changes) {
    const std::string folder = original.substr(0, original.rfind('/') + 1);
    std::istringstream in(ReadFile(original));
    std::string out, line;
    while (std::getline(in, line)) {
      const std::string key = line.substr(0, line.find('='));
      bool replaced = false;
      for (const std::string& c : changes) replaced = replaced || c.substr(0, c.find('=')) == key;
      if (replaced) continue;
      if (key == "cert") {  // type,name,DER,key
        const size_t der = line.find(',', line.find(',') + 1) + 1, pem = line.find(',', der) + 1;
        line = line.substr(0, der) + folder + line.substr(der, pem - der) + folder + line.substr(pem);
      }
      out += line + "\n";
    }
    for (const std::string& c : changes) out += c + "\n";
    const std::string path = dir + "/card.profile";
    std::ofstream(path) << out;
    return path;
  }

  std::string build, source, module, dir, cards;
  Child host, phone;

 private:
  static std::string Escape(const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '\'') out += "'\\''";
      else out += c;
    }
    return out;
  }

};

}  // namespace pkcs11test
