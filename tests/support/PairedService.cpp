// SPDX-License-Identifier: LGPL-2.1-or-later
#include "PairedService.h"

#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>

#include "PrivateTmp.h"

namespace testsupport {

namespace {

constexpr int kCodeWaitMs = 30000;
constexpr int kServingWaitMs = 30000;

std::string WithoutTrailingNewlines(std::string s) {
  s.erase(s.find_last_not_of('\n') + 1);
  return s;
}

std::string ShellQuoted(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out;
}

}  // namespace

void PairedService::SetUp() {
  build = BuildDir();
  source = SourceDir();
  ASSERT_FALSE(build.empty());
  module = build + "/pkcs11/libtolvanepkcs11.so";
  client = build + "/tests/system/reliability/reliability_client";
  UsePrivateTmp();
  char pattern[] = "/tmp/tolvane-paired.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  dir = pattern;
  ::chmod(dir.c_str(), 0755);  // other users' processes (the access tests) reach the module's files
  ::setenv("HOME", dir.c_str(), 1);
}

void PairedService::TearDown() {
  clients.clear();
  host.Stop();
  phone.Stop();
  if (dir.empty()) return;
  if (::testing::Test::HasFailure()) {
    std::cerr << "--- host\n" << ReadFile(dir + "/host.log") << "--- phone\n" << ReadFile(dir + "/phone.log")
              << "--- dialogs\n" << ReadFile(dir + "/dialogs") << "\n";
  }
  std::system(("rm -rf '" + dir + "'").c_str());
}

std::string PairedService::WriteProfile(const std::string& card, const std::vector<std::string>& replaced) {
  // The build makes a set of test cards; without it they are made here (slower).
  cards = build + "/test-cards";
  if (::access((cards + "/" + card).c_str(), R_OK) != 0) {
    cards = dir + "/cards";
    EXPECT_EQ(Run(source + "/scripts/make-test-cards.sh " + cards).status, 0) << "test cards";
  }
  std::istringstream in(ReadFile(cards + "/" + card));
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

std::string PairedService::StartPaired(const HostOptions& o) {
  const std::string profile = WriteProfile(o.card, o.profile);
  std::vector<std::string> hostArgs = {source + "/tests/support/with-xvfb.sh", build + "/tests/support/ServiceHost",
                                       "--code-file", dir + "/code", "--ready-file", dir + "/ready",
                                       "--dialog-log", dir + "/dialogs", "--answer", o.answer, "--timeout", "240"};
  if (o.answerDelayMs) {
    hostArgs.push_back("--answer-delay-ms");
    hostArgs.push_back(std::to_string(o.answerDelayMs));
  }
  host = ChildProcess(hostArgs, dir + "/host.log");
  if (!WaitForFile(dir + "/code", kCodeWaitMs)) return "no code";
  const std::string code = WithoutTrailingNewlines(ReadFile(dir + "/code"));
  if (o.beforePhone) o.beforePhone(code);
  std::vector<std::string> phoneArgs = {build + "/tools/phone-sim/tolvane-phone-sim", "--card", profile,
                                        "--pairing-code", code, "--timeout", "240", "--transcript",
                                        dir + "/transcript"};
  phoneArgs.insert(phoneArgs.end(), o.phoneArgs.begin(), o.phoneArgs.end());
  phone = ChildProcess(phoneArgs, dir + "/phone.log");
  if (!WaitForFile(dir + "/ready", o.readyWaitMs)) return "not ready";
  return WithoutTrailingNewlines(ReadFile(dir + "/ready"));
}

void PairedService::StartService(const std::string& answer, const std::string& card,
                                 const std::vector<std::string>& phoneOptions,
                                 const std::vector<std::string>& cardChanges) {
  HostOptions o;
  o.answer = answer;
  o.card = card;
  o.phoneArgs = phoneOptions;
  o.profile = cardChanges;
  o.readyWaitMs = kServingWaitMs;
  ASSERT_EQ(StartPaired(o), "0 0") << ReadFile(dir + "/host.log") << ReadFile(dir + "/phone.log");
}

size_t PairedService::StartClient(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {client, module};
  argv.insert(argv.end(), args.begin(), args.end());
  const size_t index = clients.size();
  clients.emplace_back(argv, dir + "/client" + std::to_string(index) + ".out");
  return index;
}

std::string PairedService::OutputOf(size_t index) const {
  return ReadFile(dir + "/client" + std::to_string(index) + ".out");
}

std::string PairedService::RunClient(const std::vector<std::string>& args, int ms) {
  const size_t i = StartClient(args);
  if (clients[i].Wait(ms) < 0) return "";
  return OutputOf(i);
}

pid_t PairedService::ServicePid() const {
  const std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir("/proc"), ::closedir);
  pid_t found = -1;
  while (dirent* e = d ? ::readdir(d.get()) : nullptr) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::string cmd = ReadFile("/proc/" + std::string(e->d_name) + "/cmdline");
    for (char& c : cmd)
      if (c == '\0') c = ' ';
    if (cmd.rfind(build + "/tests/support/ServiceHost ", 0) == 0 && cmd.find(dir + "/code") != std::string::npos) {
      found = pid;
    }
  }
  return found;
}

int PairedService::StopHost(int ms) {
  const pid_t pid = ServicePid();
  if (pid > 0) ::kill(pid, SIGTERM);
  const int status = host.Wait(ms);
  // A host that does not end is a fault of its own: say where each of its threads waits.
  if (status < 0 && pid > 0) std::fprintf(stderr, "--- the host did not end; its threads:\n%s", ThreadStacks(pid).c_str());
  return status;
}

std::string PairedService::ThreadStacks(pid_t pid) {
  const std::string id = std::to_string(pid);
  std::string text = RunCommand("command -v gdb >/dev/null && timeout 60 gdb -p " + id +
                                " -batch -ex 'thread apply all bt' 2>&1").output;
  if (!text.empty()) return text;
  const std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(("/proc/" + id + "/task").c_str()), ::closedir);
  while (dirent* e = d ? ::readdir(d.get()) : nullptr) {
    if (e->d_name[0] == '.') continue;
    const std::string task = "/proc/" + id + "/task/" + e->d_name;
    std::string name = ReadFile(task + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    text += std::string(e->d_name) + " " + name + " waits in " + ReadFile(task + "/wchan") + ", syscall " +
            ReadFile(task + "/syscall");
  }
  return text;
}

CommandResult PairedService::Run(const std::string& command) {
  return RunCommand("timeout -k 5 60 sh -c '" + ShellQuoted(command) + "' 2>&1");
}

}  // namespace testsupport
