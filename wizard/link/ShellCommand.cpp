// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ShellCommand.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "UniqueFd.h"

extern char** environ;

using tolvane::UniqueFd;

namespace {

// How often a running command is checked for its end and for a cancel.
constexpr int kPollMs = 10;

// A pipe whose ends are above the standard descriptors, so that setting up the child's
// stdin and stdout can never overwrite one of them.
bool MakeOutputPipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  UniqueFd r(fds[0]), w(fds[1]);
  readEnd.Reset(::fcntl(r.Get(), F_DUPFD_CLOEXEC, 3));
  writeEnd.Reset(::fcntl(w.Get(), F_DUPFD_CLOEXEC, 3));
  return readEnd.Valid() && writeEnd.Valid();
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Own process group (so that a cancel reaches everything the shell started), default
  // signal handling (the wizard ignores SIGPIPE; its children must not inherit that),
  // stdin from /dev/null, stdout into the pipe when there is one.
  bool Prepare(int stdoutFd) {
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                    POSIX_SPAWN_SETSIGDEF) != 0 ||
        ::posix_spawnattr_setpgroup(&attributes, 0) != 0 ||
        ::posix_spawnattr_setsigmask(&attributes, &none) != 0 ||
        ::posix_spawnattr_setsigdefault(&attributes, &defaults) != 0 ||
        ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) != 0)
      return false;
    return stdoutFd < 0 || ::posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1) == 0;
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

// Collects the child's output into the caller's buffer, keeping room for the terminator.
class OutputSink {
 public:
  OutputSink(char* buffer, size_t size) : buffer_(buffer), size_(size) {}
  // Reads what is there now; false once the pipe has ended.
  bool ReadAvailable(int fd) {
    char chunk[512];
    for (;;) {
      ssize_t r = ::read(fd, chunk, sizeof(chunk));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
      if (r == 0) return false;
      Keep(chunk, size_t(r));
    }
  }

 private:
  void Keep(const char* data, size_t n) {
    if (!buffer_ || size_ == 0) return;
    const size_t room = size_ - 1 - kept_;
    const size_t take = n < room ? n : room;
    std::memcpy(buffer_ + kept_, data, take);
    kept_ += take;
    buffer_[kept_] = '\0';
  }
  char* buffer_;
  size_t size_;
  size_t kept_ = 0;
};

void StopGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

ShellOutcome RunShellCommand(const char* commandLine, char* output, size_t outputSize,
                             const std::atomic<bool>* cancelled, int timeoutMs, int* errorNumber,
                             int* exitStatus) {
  if (output && outputSize) std::memset(output, 0, outputSize);
  UniqueFd readEnd, writeEnd;
  if (output && !MakeOutputPipe(readEnd, writeEnd)) {
    *errorNumber = errno ? errno : EMFILE;
    return ShellOutcome::NotStarted;
  }
  if (readEnd.Valid()) ::fcntl(readEnd.Get(), F_SETFL, O_NONBLOCK);
  SpawnSetup setup;
  if (!setup.Prepare(writeEnd.Get())) {
    *errorNumber = ENOMEM;
    return ShellOutcome::NotStarted;
  }
  char sh[] = "sh", dashC[] = "-c";
  char* argv[] = {sh, dashC, const_cast<char*>(commandLine), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, "/bin/sh", &setup.actions, &setup.attributes, argv, environ);
  writeEnd.Reset();  // the child holds its own copy; ours would keep the pipe from ending
  if (spawned != 0) {
    *errorNumber = spawned;
    return ShellOutcome::NotStarted;
  }

  OutputSink sink(output, outputSize);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (readEnd.Valid()) {
      pollfd p{readEnd.Get(), POLLIN, 0};
      ::poll(&p, 1, kPollMs);
      if (!sink.ReadAvailable(readEnd.Get())) readEnd.Reset();
    } else {
      ::poll(nullptr, 0, kPollMs);
    }
    int status = 0;
    const pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited == pid || (waited < 0 && errno == ECHILD)) {
      // Whatever the command wrote is in the pipe by now. A server it left running may
      // hold the pipe open, so the end of the command, not of the pipe, ends the read.
      if (readEnd.Valid()) sink.ReadAvailable(readEnd.Get());
      if (exitStatus) {
        // Reaped by someone else: nothing is known, which is not a success.
        *exitStatus = waited != pid              ? -1
                      : WIFEXITED(status)        ? WEXITSTATUS(status)
                      : WIFSIGNALED(status)      ? 128 + WTERMSIG(status)
                                                 : -1;
      }
      return ShellOutcome::Finished;
    }
    if (cancelled && cancelled->load()) {
      StopGroup(pid);
      return ShellOutcome::Cancelled;
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (timeoutMs >= 0 && elapsed >= std::chrono::milliseconds(timeoutMs)) {
      StopGroup(pid);
      return ShellOutcome::TimedOut;
    }
  }
}
