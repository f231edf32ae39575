// SPDX-License-Identifier: LGPL-2.1-or-later
// The real service (tests/pkcs11/ServiceHost: the wizard's service without its window)
// paired over WiFi with the simulated phone, and client processes that use the module
// against it. Every wait is bounded; every process is ended when the fixture goes. Each
// test takes a /tmp of its own when it can (a mount namespace, as root), so the service's
// fixed rendezvous socket meets nothing else on the machine.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PrivateTmp.h"

extern char** environ;

namespace reliability {

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

// Polls `ready` every 20 ms for at most `ms`; its last answer.
template <typename F>
bool WaitFor(F ready, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A child process in its own process group, its output in a file; killed when released.
class Process {
 public:
  Process() = default;
  Process(const std::vector<std::string>& argv, const std::string& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  Process(Process&& o) noexcept { *this = std::move(o); }
  Process& operator=(Process&& o) noexcept {
    std::swap(pid_, o.pid_);
    std::swap(status_, o.status_);
    return *this;
  }
  ~Process() { Kill(); }

  pid_t Pid() const { return pid_; }
  // The exit status once it ended within `ms` (-1 if it did not; -2 if a signal ended it).
  int Wait(int ms) {
    if (pid_ <= 0) return status_;
    WaitFor([&] { return Reap(WNOHANG); }, ms);
    return pid_ > 0 ? -1 : status_;
  }
  void Signal(int sig) {
    if (pid_ > 0) ::kill(-pid_, sig);
  }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    Reap(0);
  }

 private:
  bool Reap(int flags) {
    int status = 0;
    if (::waitpid(pid_, &status, flags) != pid_) return false;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    ::kill(-pid_, SIGKILL);  // whatever is left of its group
    pid_ = -1;
    return true;
  }
  pid_t pid_ = -1;
  int status_ = -1;
};

struct HostOptions {
  std::vector<std::string> profile;  // lines that replace the card profile's own ("confirm=0")
  std::vector<std::string> phoneArgs;  // faults for the simulated phone
  std::string answer = "ok";
  int answerDelayMs = 0;
  // Runs once the host listens for the phone, before the simulated phone starts; gets the
  // pairing code (the QR text).
  std::function<void(const std::string& code)> beforePhone;
  // How long StartPaired waits for the pairing's results ("not ready" after that).
  int readyWaitMs = 60000;
};

class PairedHost : public ::testing::Test {
 protected:
  void SetUp() override {
    build = Env("TOLVANE_BUILD_DIR");
    source = Env("TOLVANE_SOURCE_DIR");
    ASSERT_FALSE(build.empty());
    module = build + "/pkcs11/libtolvanepkcs11.so";
    client = build + "/tests/system/reliability/reliability_client";
    testsupport::UsePrivateTmp();
    char pattern[] = "/tmp/tolvane-reliability.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    ::chmod(dir.c_str(), 0755);
    ::setenv("HOME", dir.c_str(), 1);
  }

  void TearDown() override {
    clients.clear();
    host.Kill();
    phone.Kill();
    if (::testing::Test::HasFailure()) {
      std::cerr << "--- host\n" << ReadFile(dir + "/host.log") << "--- phone\n" << ReadFile(dir + "/phone.log")
                << "--- dialogs\n" << ReadFile(dir + "/dialogs") << "\n";
    }
    std::system(("rm -rf '" + dir + "'").c_str());
  }

  // The card: the build's card2 profile with `replaced` lines, its files named absolutely.
  std::string WriteProfile(const std::vector<std::string>& replaced) {
    std::string cards = build + "/test-cards";
    if (::access((cards + "/card2.profile").c_str(), R_OK) != 0) {
      cards = dir + "/cards";
      EXPECT_EQ(std::system((source + "/scripts/make-test-cards.sh " + cards + " >/dev/null").c_str()), 0);
    }
    std::istringstream in(ReadFile(cards + "/card2.profile"));
    std::string out, line;
    while (std::getline(in, line)) {
      const std::string key = line.substr(0, line.find('='));
      bool skip = false;
      for (const std::string& r : replaced) skip = skip || r.substr(0, r.find('=')) == key;
      if (skip) continue;
      if (key == "cert") {  // type,name,DER,key: the two files relative to the cards' folder
        std::vector<std::string> f;
        std::stringstream fields(line.substr(5));
        for (std::string x; std::getline(fields, x, ',');) f.push_back(x);
        if (f.size() == 4) line = "cert=" + f[0] + "," + f[1] + "," + cards + "/" + f[2] + "," + cards + "/" + f[3];
      }
      out += line + "\n";
    }
    for (const std::string& r : replaced) out += r + "\n";
    const std::string path = dir + "/card.profile";
    WriteFile(path, out);
    return path;
  }

  // Starts both and waits until the pairing's results are known ("0 0" when serving).
  std::string StartPaired(const HostOptions& o = HostOptions()) {
    const std::string profile = WriteProfile(o.profile);
    std::vector<std::string> hostArgs = {source + "/tests/support/with-xvfb.sh", build + "/tests/pkcs11/ServiceHost",
                                         "--code-file", dir + "/code", "--ready-file", dir + "/ready",
                                         "--dialog-log", dir + "/dialogs", "--answer", o.answer, "--timeout", "240"};
    if (o.answerDelayMs) {
      hostArgs.push_back("--answer-delay-ms");
      hostArgs.push_back(std::to_string(o.answerDelayMs));
    }
    host = Process(hostArgs, dir + "/host.log");
    if (!WaitFor([&] { return ::access((dir + "/code").c_str(), R_OK) == 0; }, 30000)) return "no code";
    std::string code = ReadFile(dir + "/code");
    code.erase(code.find_last_not_of("\n") + 1);
    if (o.beforePhone) o.beforePhone(code);
    std::vector<std::string> phoneArgs = {build + "/tools/phone-sim/tolvane-phone-sim", "--card", profile,
                                          "--pairing-code", code, "--timeout", "240", "--transcript",
                                          dir + "/transcript"};
    phoneArgs.insert(phoneArgs.end(), o.phoneArgs.begin(), o.phoneArgs.end());
    phone = Process(phoneArgs, dir + "/phone.log");
    if (!WaitFor([&] { return ::access((dir + "/ready").c_str(), R_OK) == 0; }, o.readyWaitMs)) return "not ready";
    std::string ready = ReadFile(dir + "/ready");
    ready.erase(ready.find_last_not_of("\n") + 1);
    return ready;
  }

  // Starts a client process (see ReliabilityClient.cpp); its output goes to OutputOf(i).
  size_t StartClient(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {client, module};
    argv.insert(argv.end(), args.begin(), args.end());
    const size_t index = clients.size();
    clients.emplace_back(argv, dir + "/client" + std::to_string(index) + ".out");
    return index;
  }
  std::string OutputOf(size_t index) const { return ReadFile(dir + "/client" + std::to_string(index) + ".out"); }
  // Runs a client to its end (bounded); its output, or "" if it did not end in time.
  std::string RunClient(const std::vector<std::string>& args, int ms = 60000) {
    const size_t i = StartClient(args);
    if (clients[i].Wait(ms) < 0) return "";
    return OutputOf(i);
  }

  // The service host process itself (with-xvfb.sh runs it as a descendant).
  pid_t ServicePid() const {
    DIR* d = ::opendir("/proc");
    pid_t found = -1;
    while (dirent* e = d ? ::readdir(d) : nullptr) {
      const pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::string cmd = ReadFile("/proc/" + std::string(e->d_name) + "/cmdline");
      for (char& c : cmd)
        if (c == '\0') c = ' ';
      if (cmd.rfind(build + "/tests/pkcs11/ServiceHost ", 0) == 0 && cmd.find(dir + "/code") != std::string::npos) {
        found = pid;
      }
    }
    if (d) ::closedir(d);
    return found;
  }

  // Asks the host to end, as the user leaving the wizard does; its exit status (bounded).
  int StopHost(int ms = 30000) {
    const pid_t pid = ServicePid();
    if (pid > 0) ::kill(pid, SIGTERM);
    return host.Wait(ms);
  }

  std::string build, source, module, client, dir;
  Process host, phone;
  std::vector<Process> clients;
};

}  // namespace reliability
