// SPDX-License-Identifier: LGPL-2.1-or-later
#include "NetUtil.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace phonesim {

namespace {
// Opens IPv4 stream sockets for listening or connecting, and hands each to the caller as an owned
// descriptor. Both paths share one address builder, which takes the port in host order and the
// address already in network order, as the text parser produces it. On failure the descriptor
// comes back invalid and `error` holds the system's reason.
sockaddr_in MakeAddress(const in_addr& address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = address;
  sa.sin_port = htons(port);
  return sa;
}
}  // namespace

bool ParseIPv4(const std::string& text, in_addr& out) {
  return ::inet_pton(AF_INET, text.c_str(), &out) == 1;
}

tolvane::UniqueFd ListenTcp(const in_addr& address, uint16_t port, uint16_t& boundPort,
                            std::string& error) {
  tolvane::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) {
    error = std::string("socket: ") + std::strerror(errno);
    return fd;
  }
  // A phone started again right after a run must not wait for TIME_WAIT to pass.
  const int one = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa = MakeAddress(address, port);
  // `sa` serves twice: it carries the requested address into bind, then receives the actual one.
  // Asking for port 0 thus yields the port the system picked.
  socklen_t len = sizeof(sa);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      ::listen(fd.Get(), 16) != 0 ||
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    error = std::string("cannot listen on ") + ::inet_ntoa(address) + ":" + std::to_string(port) +
            ": " + std::strerror(errno);
    // Reset comes after the message is built, because closing a descriptor can change errno.
    fd.Reset();
    return fd;
  }
  boundPort = ntohs(sa.sin_port);
  return fd;
}

tolvane::UniqueFd ConnectTcp(const in_addr& address, uint16_t port, std::string& error) {
  tolvane::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) {
    error = std::string("socket: ") + std::strerror(errno);
    return fd;
  }
  const sockaddr_in sa = MakeAddress(address, port);
  int rc = 0;
  do {
    rc = ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    error = std::string("cannot connect to ") + ::inet_ntoa(address) + ":" + std::to_string(port) +
            ": " + std::strerror(errno);
    fd.Reset();
  }
  return fd;
}

}  // namespace phonesim
