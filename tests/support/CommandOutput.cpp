// SPDX-License-Identifier: LGPL-2.1-or-later
#include "CommandOutput.h"

#include <sys/wait.h>

#include <cstdio>

namespace testsupport {

CommandResult RunCommand(const std::string& commandLine) {
  CommandResult r;
  FILE* p = ::popen(commandLine.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) r.output.append(buf, n);
  const int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string FirstLineOf(const CommandResult& result) {
  std::string line = result.output.substr(0, result.output.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace testsupport
