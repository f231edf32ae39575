// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ServiceEndpoint.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <cstring>

namespace tolvane {

sockaddr_un MakeUnixAddress(const char* path) {
  sockaddr_un address;
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof(address.sun_path) - 1);
  return address;
}

bool ListenOwnerOnly(int fd, const char* path, bool& bound, int backlog) {
  bound = false;
  // On Linux the file made by bind takes the socket's own mode: set it first, so that no
  // other user can ever connect (no umask change, which would hit every thread).
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) return false;
  const sockaddr_un address = MakeUnixAddress(path);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return false;
  bound = true;
  return ::listen(fd, backlog) == 0;
}

}  // namespace tolvane
