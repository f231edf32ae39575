#include "CInterface.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "ResultCodes.h"

using namespace tolvane;

uint32_t CInterface::Send(const uint8_t* data, uint32_t len) {
  try {
    if (connSocket == 0) return RESULT_NOT_CONNECTED;
    ssize_t sent;
    do {
      sent = ::send(connSocket, data, len, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return (sent >= 0 && uint32_t(sent) == len) ? RESULT_OK : RESULT_INVALID_DATA;
  } catch (...) {
    return RESULT_FAIL;
  }
}

uint32_t CInterface::Receive(uint8_t* buf, uint32_t len) {
  try {
    if (connSocket == 0) return RESULT_NOT_CONNECTED;
    uint32_t got = 0;
    // MSG_WAITALL may still come back early on a signal; go on from where it stopped.
    while (got < len) {
      ssize_t r = ::recv(connSocket, buf + got, len - got, MSG_WAITALL);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return RESULT_INVALID_DATA;
      got += uint32_t(r);
    }
    return RESULT_OK;
  } catch (...) {
    return RESULT_FAIL;
  }
}

void CloseSocketField(int& fd) {
  if (fd != 0) {
    ::close(fd);
    fd = 0;
  }
}

int NewTcpSocket() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd != 0) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}
