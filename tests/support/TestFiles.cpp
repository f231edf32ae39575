// SPDX-License-Identifier: LGPL-2.1-or-later
#include "TestFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace testsupport {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  // Inserting an empty or unopened file's buffer only sets failbit on s, so str() still gives "".
  s << in.rdbuf();
  return s.str();
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& content) {
  // The temporary stream closes when this statement ends, so the content is written out before the
  // other overload calls chmod.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  WriteFile(path, content);
  ::chmod(path.c_str(), mode);
}

bool WaitForFile(const std::string& path, int ms) {
  // Only read access is tested, so a file that its writer has not finished already counts.
  return WaitFor([&] { return ::access(path.c_str(), R_OK) == 0; }, ms);
}

}  // namespace testsupport
