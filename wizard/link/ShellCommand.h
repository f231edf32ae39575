// SPDX-License-Identifier: LGPL-2.1-or-later
// Runs one fixed command line through /bin/sh -c in its own process group, optionally
// keeping its standard output, and stops it (the whole group) when the caller cancels or
// its time runs out. Command lines must be built by us only: no outside text may reach
// the shell.
#pragma once
#include <atomic>
#include <cstddef>

enum class ShellOutcome {
  Finished,    // the command ran to its end (its exit status in *exitStatus when asked)
  NotStarted,  // the shell could not be started; *errorNumber holds why
  Cancelled,   // *cancelled became true; the command was killed
  TimedOut,    // timeoutMs passed; the command was killed
};

// `output` (may be null): receives at most outputSize - 1 bytes of the standard output,
// zero-terminated; the rest is read and dropped. `cancelled` (may be null) is watched
// while the command runs. `timeoutMs` < 0: no limit. `exitStatus` (may be null): the
// shell's exit status once Finished (128 + the signal number when a signal ended it).
ShellOutcome RunShellCommand(const char* commandLine, char* output, size_t outputSize,
                             const std::atomic<bool>* cancelled, int timeoutMs, int* errorNumber,
                             int* exitStatus = nullptr);
