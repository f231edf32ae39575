// SPDX-License-Identifier: LGPL-2.1-or-later
// The real service (tests/support/ServiceHost: the wizard's service without its window)
// paired over WiFi with the simulated phone, and client processes that use the module
// against it. Every wait is bounded; every process is ended when the fixture goes. Each
// test takes a /tmp of its own when it can (a mount namespace, as root), so the service's
// fixed rendezvous socket meets nothing else on the machine.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "CommandOutput.h"
#include "TestFiles.h"
#include "TestTrees.h"

namespace testsupport {

struct HostOptions {
  std::string card = "card2.profile";  // of the build's test cards
  std::vector<std::string> profile;    // lines that replace the card profile's own ("confirm=0")
  std::vector<std::string> phoneArgs;  // more options of the simulated phone (faults, delays)
  std::string answer = "ok";           // how the host answers the confirmation ("ok", "cancel")
  int answerDelayMs = 0;
  // Runs once the host listens for the phone, before the simulated phone starts; gets the
  // pairing code (the QR text).
  std::function<void(const std::string& code)> beforePhone;
  // How long StartPaired waits for the pairing's results ("not ready" after that).
  int readyWaitMs = 60000;
};

class PairedService : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts both and waits until the pairing's results are known ("0 0" when serving; "no
  // code" or "not ready" when a wait ran out).
  std::string StartPaired(const HostOptions& o = HostOptions());
  // The same for a test that needs it serving: answer, card and the phone's options as in
  // HostOptions, cardChanges its `profile`.
  void StartService(const std::string& answer = "ok", const std::string& card = "card2.profile",
                    const std::vector<std::string>& phoneOptions = {},
                    const std::vector<std::string>& cardChanges = {});

  // The card: the build's profile `card` with `replaced` lines, its files named absolutely.
  std::string WriteProfile(const std::string& card, const std::vector<std::string>& replaced);

  // Starts a client process (see ReliabilityClient.cpp); its output goes to OutputOf(i).
  size_t StartClient(const std::vector<std::string>& args);
  std::string OutputOf(size_t index) const;
  // Runs a client to its end (bounded); its output, or "" if it did not end in time.
  std::string RunClient(const std::vector<std::string>& args, int ms = 60000);

  // The service host process itself (with-xvfb.sh runs it as a descendant).
  pid_t ServicePid() const;
  // Asks the host to end (SIGTERM), as the user leaving the wizard does, and waits for it: its
  // exit status, or -1 when it did not end in time (its threads' stacks are printed then).
  int StopHost(int ms = 30000);
  // Where each thread of process `pid` waits: gdb's backtraces, or what /proc tells.
  static std::string ThreadStacks(pid_t pid);

  // Runs a shell command line (bounded to 60 s), output and status.
  static CommandResult Run(const std::string& command);
  // The host's log of the dialogs it answered.
  std::string Dialogs() const { return ReadFile(dir + "/dialogs"); }

  std::string build, source, module, client, dir, cards;
  ChildProcess host, phone;
  std::vector<ChildProcess> clients;
};

}  // namespace testsupport
