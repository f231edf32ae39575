// SPDX-License-Identifier: LGPL-2.1-or-later
// A TCP listener on loopback owned by another user: a child process that takes that uid
// before it makes its socket (the kernel's tables name a socket's maker), accepts nothing
// and is killed when the object goes. Needs root.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

// A listening socket on 127.0.0.1 (or the IPv6 wildcard) at a port the system picks; -1 on
// failure. System calls only, so that a forked child may call it.
inline int ListenOnLoopback(bool ipv6Wildcard, uint16_t& port) {
  port = 0;
  const int fd = ::socket(ipv6Wildcard ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage a{};
  socklen_t len;
  if (ipv6Wildcard) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(a);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_any;
    len = sizeof(in6);
  } else {
    auto& in = reinterpret_cast<sockaddr_in&>(a);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(in);
  }
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd, 8) == 0;
  len = sizeof(a);
  ok = ok && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  if (!ok) {
    ::close(fd);
    return -1;
  }
  port = ntohs(ipv6Wildcard ? reinterpret_cast<sockaddr_in6&>(a).sin6_port
                            : reinterpret_cast<sockaddr_in&>(a).sin_port);
  return fd;
}

class ForeignListener {
 public:
  ForeignListener(uid_t uid, gid_t gid, bool ipv6Wildcard = false) {
    int report[2];
    if (::pipe(report) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      uint16_t port = 0;
      if (::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0) {
        ListenOnLoopback(ipv6Wildcard, port);  // the socket stays open until the child is killed
      }
      if (::write(report[1], &port, sizeof(port)) != ssize_t(sizeof(port))) ::_exit(1);
      if (port == 0) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(report[1]);
    if (pid_ > 0 && ::read(report[0], &port_, sizeof(port_)) != ssize_t(sizeof(port_))) port_ = 0;
    ::close(report[0]);
  }
  ~ForeignListener() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  uint16_t Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};
