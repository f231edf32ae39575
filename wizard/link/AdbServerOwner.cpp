// SPDX-License-Identifier: LGPL-2.1-or-later
#include "AdbServerOwner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>


namespace {

// Works out which user owns the adb server that a socket specification points to.
// FindAdbServerOwner sends a loopback port to the TCP table lookup and a path to a file ownership
// check; a form it cannot parse or place on this machine comes out as Foreign.
// CurrentAdbServerOwner feeds it the environment and the real user id.
constexpr uint16_t kDefaultAdbPort = 5037;

bool IsLoopbackHost(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]";
}

bool ParsePort(const std::string& text, uint16_t& port) {
  // Five digits keep n at 99999 or below, so it cannot overflow before the range test, which then
  // refuses "70000".
  if (text.empty() || text.size() > 5) return false;
  unsigned long n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + unsigned(c - '0');
  }
  if (n == 0 || n > 65535) return false;
  port = uint16_t(n);
  return true;
}

AdbServerOwner TcpServerOwner(uint16_t port, uid_t ours) {
  return LoopbackListenerOwner(ReadTcpTables(), port, ours);
}

AdbServerOwner SocketFileOwner(const std::string& path, uid_t ours) {
  // lstat does not follow a symbolic link, so the link's own owner is compared.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return AdbServerOwner::None;
  return st.st_uid == ours ? AdbServerOwner::Ours : AdbServerOwner::Foreign;
}

}  // namespace

AdbServerOwner FindAdbServerOwner(const char* serverSocket, uid_t ours) {
  if (serverSocket == nullptr || *serverSocket == '\0') return TcpServerOwner(kDefaultAdbPort, ours);
  const std::string where(serverSocket);
  if (where.rfind("tcp:", 0) == 0) {
    const std::string rest = where.substr(4);
    // Splitting at the last colon keeps IPv6 hosts whole: "[::1]:5037" gives "[::1]" and "5037".
    const size_t colon = rest.rfind(':');
    uint16_t port = 0;
    if (colon == std::string::npos) {
      if (ParsePort(rest, port)) return TcpServerOwner(port, ours);
    } else if (IsLoopbackHost(rest.substr(0, colon)) && ParsePort(rest.substr(colon + 1), port)) {
      return TcpServerOwner(port, ours);
    }
    return AdbServerOwner::Foreign;  // another host, or nothing we can read
  }
  if (where.rfind("localfilesystem:", 0) == 0) {
    return SocketFileOwner(where.substr(std::strlen("localfilesystem:")), ours);
  }
  return AdbServerOwner::Foreign;
}

AdbServerOwner CurrentAdbServerOwner() {
  return FindAdbServerOwner(std::getenv("ADB_SERVER_SOCKET"), ::getuid());
}
