// SPDX-License-Identifier: LGPL-2.1-or-later
#include "QrDecoder.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include "UniqueFd.h"

namespace phonesim {

namespace {

// Runs a program with its arguments (no shell, so no path can turn into a command) and
// collects its standard output. Exit status in `status` (-1 when it could not run).
bool RunProgram(const std::vector<std::string>& argv, std::string& output, int& status) {
  output.clear();
  status = -1;
  int fds[2];
  // The close-on-exec flag keeps both pipe ends out of the program; the copy that dup2 puts on
  // standard output does not inherit the flag and stays open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  tolvane::UniqueFd readEnd(fds[0]);
  tolvane::UniqueFd writeEnd(fds[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::dup2(writeEnd.Get(), STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  // The parent must give up its own write end, or the read below would never see end of file and
  // would block after the program exits.
  writeEnd.Reset();
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(readEnd.Get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, size_t(n));
  }
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  // A program ended by a signal gives -1. The child exits with 127 when execvp fails, which is how
  // the callers recognise a missing tool.
  status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return true;
}

// Lines that do not parse as a pairing code are passed over, so other symbols in the same picture
// do no harm.
bool FirstPairingCode(const std::string& lines, PairingCode& code) {
  std::istringstream in(lines);
  std::string line;
  std::string ignored;
  while (std::getline(in, line)) {
    if (ParsePairingCode(line, code, ignored)) return true;
  }
  return false;
}

// A private temporary PNG for one screenshot, removed when it goes out of scope.
class TempPng {
 public:
  TempPng() {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/phone-sim-screen-XXXXXX.png";
    // mkstemps replaces the X characters in place, so it needs a writable, null-terminated copy of
    // the pattern. The 4 passed to it is the length of ".png", the part after the X characters.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    tolvane::UniqueFd fd(::mkstemps(buf.data(), 4));
    // An empty path marks a failed creation; the destructor then removes nothing.
    if (fd.Valid()) path_ = buf.data();
  }
  ~TempPng() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempPng(const TempPng&) = delete;
  TempPng& operator=(const TempPng&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

bool DecodePairingImage(const std::string& pngPath, PairingCode& code, std::string& error) {
  std::string output;
  int status = -1;
  // Other exit statuses are not treated as errors, since zbarimg also reports a picture without
  // symbols that way; the output decides.
  if (!RunProgram({"zbarimg", "--nodbus", "-q", "--raw", pngPath}, output, status) ||
      status == 127) {
    error = "cannot run zbarimg";
    return false;
  }
  if (!FirstPairingCode(output, code)) {
    error = "no pairing code in " + pngPath;
    return false;
  }
  return true;
}

bool DecodePairingFromScreen(PairingCode& code, std::string& error) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    error = "--qr-from-screen needs DISPLAY";
    return false;
  }
  // One file serves every attempt: each screenshot overwrites the last, and the file goes when the
  // function returns.
  TempPng shot;
  if (shot.Path().empty()) {
    error = std::string("cannot create a temporary file: ") + std::strerror(errno);
    return false;
  }
  while (true) {
    std::string output;
    int status = -1;
    if (!RunProgram({"import", "-window", "root", shot.Path()}, output, status) ||
        status == 127) {
      error = "cannot run import (ImageMagick)";
      return false;
    }
    std::string ignored;
    // A failed screenshot or a picture without a code only leads to another attempt, so the
    // decoder's error text is dropped.
    if (status == 0 && DecodePairingImage(shot.Path(), code, ignored)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
}

}  // namespace phonesim
