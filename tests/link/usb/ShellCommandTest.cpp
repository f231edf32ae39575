// SPDX-License-Identifier: LGPL-2.1-or-later
// Running adb's command lines: the output kept, commands that leave a server behind, and
// stopping a command that does not end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "ShellCommand.h"

namespace {
using Clock = std::chrono::steady_clock;
}

TEST(ShellCommand, OutputIsKeptUpToTheBufferAndTerminated) {
  struct Case {
    const char* command;
    std::string expected;
  } cases[] = {
      {"printf 'List of devices attached\\nemulator-5554\\tdevice\\n'",
       "List of devices attached\nemulator-5554\tdevice\n"},
      {"printf x; printf y >&2", "x"},  // standard error is not captured
      {"exit 3", ""},                   // the exit status is not looked at
      // Far more than a pipe holds: the rest is read and dropped, the command ends.
      {"head -c 200000 /dev/zero | tr '\\0' a", std::string(1023, 'a')},
  };
  for (const Case& c : cases) {
    char out[1024];
    std::memset(out, 0x7F, sizeof(out));
    int error = 0;
    EXPECT_EQ(RunShellCommand(c.command, out, sizeof(out), nullptr, 10000, &error),
              ShellOutcome::Finished)
        << c.command;
    EXPECT_EQ(std::string(out), c.expected) << c.command;
  }
}

// Where a caller asks for it (the forward), the exit status tells a refusal from a success,
// with and without the output kept.
TEST(ShellCommand, ExitStatusWhenAsked) {
  struct Case {
    const char* command;
    int status;
  } cases[] = {
      {"true", 0},
      {"exit 3", 3},
      {"echo adb: error: no devices/emulators found >&2; exit 1", 1},
      {"kill -TERM $$", 128 + 15},
  };
  for (const Case& c : cases) {
    for (const bool withOutput : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.command << (withOutput ? " (output kept)" : ""));
      char out[64];
      int error = 0;
      int status = -7;
      EXPECT_EQ(RunShellCommand(c.command, withOutput ? out : nullptr, withOutput ? sizeof(out) : 0,
                                nullptr, 10000, &error, &status),
                ShellOutcome::Finished);
      EXPECT_EQ(status, c.status);
    }
  }
}

TEST(ShellCommand, AServerLeftRunningDoesNotHoldTheCaller) {
  // Like "adb start-server" or an "adb devices" that starts the server: a child stays
  // behind with the standard output still open.
  char out[1024];
  int error = 0;
  const auto start = Clock::now();
  EXPECT_EQ(RunShellCommand("sleep 4 2>/dev/null & echo ready", out, sizeof(out), nullptr, 10000, &error),
            ShellOutcome::Finished);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  EXPECT_STREQ(out, "ready\n");
}

TEST(ShellCommand, CancelAndTimeoutStopTheWholeGroup) {
  std::atomic<bool> cancelled{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancelled = true;
  });
  int error = 0;
  auto start = Clock::now();
  // The shell's child, not the shell, is the one that would keep running.
  EXPECT_EQ(RunShellCommand("sleep 20; true", nullptr, 0, &cancelled, -1, &error),
            ShellOutcome::Cancelled);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  canceller.join();

  char out[1024];
  start = Clock::now();
  EXPECT_EQ(RunShellCommand("echo partial; sleep 20; true", out, sizeof(out), nullptr, 300, &error),
            ShellOutcome::TimedOut);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
}
