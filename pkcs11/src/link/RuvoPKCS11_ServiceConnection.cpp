// SPDX-License-Identifier: LGPL-2.1-or-later
#include "link/RuvoPKCS11_ServiceConnection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "ByteReader.h"
#include "ByteWriter.h"
#include "MessageCodes.h"
#include "ResultCodes.h"
#include "SecureBytes.h"
#include "SocketIo.h"
#include "UniqueFd.h"

using tolvane::UniqueFd;

namespace {

sockaddr_un UnixAddress(const char* path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof(address.sun_path) - 1);
  return address;
}

int NewUnixSocket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }

int64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool SetBlocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}

// One connect that never blocks, errno as the system left it.
bool ConnectTo(int fd, const char* path) {
  sockaddr_un address = UnixAddress(path);
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

// Connects within `timeoutMs`, then hands the socket back blocking. A listener whose backlog
// is full (a hung process, or another user's that squats the path with listen(0)) would hold
// a blocking connect for as long as it stays so; here the connect is tried again while the
// backlog stays full, until the time is up.
bool ConnectWithin(int fd, const char* path, int timeoutMs) {
  if (!SetBlocking(fd, false)) return false;
  const int64_t deadline = MonotonicMs() + timeoutMs;
  bool connected = false;
  for (;;) {
    if (ConnectTo(fd, path)) {
      connected = true;
      break;
    }
    const int64_t left = deadline - MonotonicMs();
    if (left <= 0) break;
    if (errno == EAGAIN) {
      ::usleep(useconds_t(std::min<int64_t>(left, 10)) * 1000);
      continue;
    }
    if (errno != EINPROGRESS) break;
    pollfd p{fd, POLLOUT, 0};
    int r;
    do {
      r = ::poll(&p, 1, int(left));
    } while (r < 0 && errno == EINTR);
    int error = 0;
    socklen_t length = sizeof(error);
    connected = r > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    break;
  }
  return SetBlocking(fd, true) && connected;
}

// Another user's file on the rendezvous path is never our service: it counts as none at once,
// before any connect (the peer check after the connect still decides).
bool RendezvousIsOurs() {
  struct stat st {};
  return ::lstat(tolvane::kRendezvousSocketPath, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::getuid();
}

// Waits, at most `timeoutMs`, for the service to close its end of the rendezvous connection:
// it does so once its worker listens on the client path.
void AwaitRendezvousClose(int fd, int timeoutMs) {
  const int64_t deadline = MonotonicMs() + timeoutMs;
  for (;;) {
    int64_t left = deadline - MonotonicMs();
    if (left <= 0) return;
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    int r = ::poll(&p, 1, int(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return;
    // The service sends nothing here; drain anything unexpected and keep waiting for the end.
    char scratch[64];
    ssize_t n = ::recv(fd, scratch, sizeof(scratch), MSG_DONTWAIT);
    if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) return;
  }
}

// False once nothing listens on the rendezvous socket any more: a service that died after
// taking the client path will never bind it, so the retries would only hold the host
// application for their whole schedule. An empty connection is what the listener closes
// without effect.
bool ServiceStillListens() {
  // Non-blocking: a listener with a full backlog answers EAGAIN instead of holding us.
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!RendezvousIsOurs()) return false;
  if (!probe.Valid()) return true;
  if (ConnectTo(probe.Get(), tolvane::kRendezvousSocketPath)) return true;
  return errno != ECONNREFUSED && errno != ENOENT;
}

bool ConnectWithSchedule(int fd, const char* path, const ConnectSchedule& schedule) {
  for (unsigned k = 0; k < schedule.attempts; ++k) {
    if (k > 0) {
      if (!ServiceStillListens()) return false;
      ::usleep(useconds_t(k) * schedule.stepMicroseconds);
    }
    if (ConnectWithin(fd, path, schedule.attemptTimeoutMs)) return true;
  }
  return false;
}

}  // namespace

bool MakeClientPath(char (&path)[tolvane::kClientPathSize]) {
  uint64_t draw = 0;
  size_t got = 0;
  auto* bytes = reinterpret_cast<uint8_t*>(&draw);
  while (got < sizeof(draw)) {
    ssize_t r = ::getrandom(bytes + got, sizeof(draw) - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += size_t(r);
  }
  // A non-negative number below 2^63 has at most 19 digits: it always fits the 20.
  const int64_t number = int64_t(draw & INT64_MAX);
  std::memset(path, 0, sizeof(path));
  std::snprintf(path, sizeof(path), "/tmp/%020" PRId64, number);
  return tolvane::IsValidClientPath(path, sizeof(path));
}

CK_RV GetSecureSocket(int* pSocket, const ConnectSchedule& schedule) {
  if (pSocket == nullptr) return CKR_FUNCTION_FAILED;
  *pSocket = -1;
  // The path is drawn first: the service reads it as soon as it has accepted the connection,
  // and should find it there rather than wait for it once more.
  char path[tolvane::kClientPathSize];
  if (!MakeClientPath(path)) return CKR_FUNCTION_FAILED;
  if (!RendezvousIsOurs()) return CKR_FUNCTION_FAILED;
  UniqueFd rendezvous(NewUnixSocket());
  if (!rendezvous.Valid()) return CKR_FUNCTION_FAILED;
  if (!ConnectWithin(rendezvous.Get(), tolvane::kRendezvousSocketPath, schedule.rendezvousConnectMs)) {
    return CKR_FUNCTION_FAILED;
  }
  // Another user's process on that path must never learn a PIN: treat it as no service.
  if (!tolvane::PeerIsSameUser(rendezvous.Get())) return CKR_FUNCTION_FAILED;
  if (!tolvane::SendOnce(rendezvous.Get(), path, sizeof(path))) return CKR_FUNCTION_FAILED;

  UniqueFd working(NewUnixSocket());
  if (!working.Valid()) return CKR_FUNCTION_FAILED;

  AwaitRendezvousClose(rendezvous.Get(), schedule.rendezvousCloseWaitMs);
  bool connected = ConnectWithSchedule(working.Get(), path, schedule);
  rendezvous.Reset();
  if (connected && !tolvane::PeerIsSameUser(working.Get())) return CKR_FUNCTION_FAILED;
  // Not connected: the caller's first send or receive fails and it reports its own failure.
  *pSocket = working.Release();
  return CKR_OK;
}

CK_RV ReceiveFromSecureSocket(unsigned char* buffer, size_t length, int socket) {
  return tolvane::ReceiveAll(socket, buffer, length) ? CKR_OK : CKR_FUNCTION_FAILED;
}

bool SendRequest(ServiceLink& link, uint32_t command, uint32_t pinMode, const uint8_t* label,
                 uint32_t labelLength, const uint8_t* data, uint32_t dataLength) {
  tolvane::ByteWriter w(sizeof(tolvane::_RUVO_COMMAND_DATA) + labelLength + dataLength);
  w.U32Host(command).U32Host(pinMode).U32Host(labelLength).U32Host(dataLength);
  w.Bytes(label, labelLength).Bytes(data, dataLength);
  return link.Send(w.Data().data(), w.Size());
}

bool SendStatus(ServiceLink& link, uint32_t status, const uint8_t* bytes, uint32_t length) {
  tolvane::ByteWriter w(sizeof(tolvane::_STATUS_HEADER) + length);
  w.U32Host(status).U32Host(length).Bytes(bytes, length);
  const bool sent = link.Send(w.Data().data(), w.Size());
  // The transfer may carry the PIN: do not leave a copy in freed memory.
  tolvane::WipeSecret(w.Data().data(), w.Size());
  return sent;
}

void GiveUpExchange(ServiceLink& link) {
  if (!link.Valid()) return;
  SendStatus(link, tolvane::RESULT_CANCELLED, nullptr, 0);
  link.Close();
}

bool ReceiveWord(ServiceLink& link, uint32_t& word) {
  unsigned char raw[4] = {};
  if (!link.Receive(raw, sizeof(raw))) return false;
  tolvane::ByteReader r(raw, sizeof(raw));
  return r.ReadU32Host(word);
}

bool SendProbe() {
  ServiceLink link;
  if (link.Open() != CKR_OK) return false;
  // The connection also opens when no attempt reached a worker (a service that went away
  // after taking the path): only a probe that reaches one counts.
  return SendRequest(link, tolvane::CMD_PROBE, 0, nullptr, 0, nullptr, 0);
}

bool ReceiveStatusHeader(ServiceLink& link, tolvane::_STATUS_HEADER& header) {
  unsigned char raw[sizeof(tolvane::_STATUS_HEADER)] = {};
  if (!link.Receive(raw, sizeof(raw))) return false;
  tolvane::ByteReader r(raw, sizeof(raw));
  return r.ReadU32Host(header.status) && r.ReadU32Host(header.length);
}
