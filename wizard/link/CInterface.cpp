// SPDX-License-Identifier: LGPL-2.1-or-later
#include "CInterface.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "ResultCodes.h"
#include "SocketIo.h"

using namespace tolvane;

// Moves whole buffers over the phone connection, turning socket failures and exceptions into
// result codes, and creates and closes descriptors so that 0 can stand for no socket.
uint32_t CInterface::Send(const uint8_t* data, uint32_t len) {
  try {
    if (connSocket == 0) return RESULT_NOT_CONNECTED;
    return SendOnce(connSocket, data, len) ? RESULT_OK : RESULT_INVALID_DATA;
  } catch (...) {
    return RESULT_FAIL;
  }
}

uint32_t CInterface::Receive(uint8_t* buf, uint32_t len) {
  try {
    if (connSocket == 0) return RESULT_NOT_CONNECTED;
    return ReceiveAll(connSocket, buf, len) ? RESULT_OK : RESULT_INVALID_DATA;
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
  // Descriptor 0 is still open here, so the duplicate gets 1 or higher.
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
  // Kept because close may overwrite the errno of a failed duplication.
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}
