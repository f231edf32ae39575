// SPDX-License-Identifier: LGPL-2.1-or-later
// A program the test starts, in a process group of its own (so that what it starts in turn
// ends with it), its input from /dev/null and its output appended to a file (or the test's
// own). Killed with its group when the object goes; every wait is bounded.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

class ChildProcess {
 public:
  ChildProcess() = default;
  // argv[0] is looked up on PATH; `output` "" keeps the test's own stdout and stderr.
  explicit ChildProcess(const std::vector<std::string>& argv, const std::string& output = "");
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t Pid() const { return pid_; }
  bool Running() const { return pid_ > 0; }

  // The exit status once it ended within the time: -1 if it did not (it keeps running), -2
  // if a signal ended it.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  int Wait(int ms) { return Wait(std::chrono::milliseconds(ms)); }
  // To its whole group.
  void Signal(int sig);
  // Asks it to end (TERM), and kills what is left after `graceMs`.
  void Stop(int graceMs = 5000);
  void Kill();

 private:
  bool Reap(int flags);

  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace testsupport
