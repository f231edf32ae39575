// SPDX-License-Identifier: LGPL-2.1-or-later
#include "CWifiInterface.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "MessageCodes.h"
#include "PairingCode.h"
#include "PairingPeer.h"
#include "PendingAnnouncements.h"
#include "QrSymbol.h"
#include "ResultCodes.h"
#include "SecureBytes.h"
#include "SocketIo.h"
#include "Timeouts.h"
#include "UniqueFd.h"
#include "WifiAnnouncement.h"

using namespace tolvane;

namespace {

struct IfaddrsFree {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

// The first IPv4 address of the interface list whose numeric form is not "127.0.0.1",
// in network order.
bool FirstNonLoopbackIPv4(uint8_t out[4]) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  std::unique_ptr<ifaddrs, IfaddrsFree> owner(list);
  for (const ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
    if (e->ifa_addr == nullptr || e->ifa_addr->sa_family != AF_INET) continue;
    char host[1025] = {};
    if (::getnameinfo(e->ifa_addr, sizeof(sockaddr_in), host, sizeof(host), nullptr, 0,
                      NI_NUMERICHOST) != 0) {
      continue;
    }
    if (std::strcmp(host, "127.0.0.1") == 0) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(e->ifa_addr);
    std::memcpy(out, &in->sin_addr.s_addr, 4);
    return true;
  }
  return false;
}

sockaddr_in Ipv4(const uint8_t address[4], uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  std::memcpy(&a.sin_addr.s_addr, address, 4);
  return a;
}

// Descriptor 0 means "no socket" in the transports: an accepted connection that got it
// (a process started without standard input) moves to another number.
int NeverZero(int fd) {
  if (fd != 0) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

uint32_t SystemError() { return errno != 0 ? uint32_t(errno) : RESULT_FAIL; }

bool ConnectionGoneOnTheWayIn(int error) {
  switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ECONNABORTED:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ENETDOWN:
      return true;
    default:
      return false;
  }
}

}  // namespace

CWifiInterface::CWifiInterface(SecureChannel* app, uint16_t port)
    : CInterface(INTERFACE_WIFI, port), app(app) {}

uint32_t CWifiInterface::Init() {
  try {
    return ResolveLocalIP();
  } catch (...) {
    return RESULT_FAIL;
  }
}

void CWifiInterface::Destroy() {
  Close();
  WipePairingCode();
  delete this;
}

void CWifiInterface::WipePairingCode() {
  // The whole capacity: a shorter text may have followed a longer one in the same buffer.
  WipeSecret(qrText.data(), qrText.capacity());
  qrText.clear();
  WipeSecret(qrRaster.data(), qrRaster.capacity());
  qrRaster.clear();
  qrModules = 0;
}

uint32_t CWifiInterface::ResolveLocalIP() {
  // Every Init starts a new pairing: a new socket, new random bytes, a new key.
  cancelRequested = false;
  CloseListenSocket();
  WipePairingCode();

  if (!FirstNonLoopbackIPv4(localAddress)) return RESULT_NO_ADDRESS;
  const uint32_t rc = Bind();
  if (rc != RESULT_OK) return rc;

  SecureBytes code;
  SecureBytes key;
  if (!MakePairingCode(localAddress, port, code)) {
    CloseListenSocket();
    return RESULT_FAIL;
  }
  // Without a key no announcement could be read: nothing is left listening.
  if (!DerivePairingKey(code, key)) {
    CloseListenSocket();
    return RESULT_NO_ADDRESS;
  }
  app->SetSharedKey(key.Data(), uint32_t(key.Size()));
  if (!Base64NoNewlines(code.Data(), code.Size(), qrText)) {
    CloseListenSocket();
    return RESULT_FAIL;
  }
  EncodeQrRaster(qrText, qrRaster, qrModules);
  ShowQrCode();
  return RESULT_OK;
}

void CWifiInterface::ShowQrCode() {
  PairingPeer* peer = CurrentPairingPeer();
  if (peer == nullptr) return;
  // No symbol: an empty picture (no data, width 0).
  peer->ShowQrSymbol(qrModules ? qrRaster.data() : nullptr, unsigned(qrRaster.size()), qrModules);
}

uint32_t CWifiInterface::Bind() {
  const int fd = NewTcpSocket();
  if (fd < 0) return SystemError();
  listenSocket = fd;
  const sockaddr_in wanted = Ipv4(localAddress, port);
  sockaddr_in bound{};
  socklen_t boundLen = sizeof(bound);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&wanted), sizeof(wanted)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLen) != 0) {
    const uint32_t err = SystemError();
    CloseListenSocket();
    return err;
  }
  port = ntohs(bound.sin_port);
  return RESULT_OK;
}

void CWifiInterface::CloseListenSocket() {
  const int fd = listenSocket.exchange(0);
  if (fd != 0) ::close(fd);
}

void CWifiInterface::Publish(std::atomic<int>& field, int fd) {
  std::lock_guard<std::mutex> lock(handOver);
  field = fd;
}

namespace {
// Takes a published descriptor back from Cancel's reach and closes it, unless kept.
class PublishedFd {
 public:
  PublishedFd(std::mutex& lock, std::atomic<int>& field) : lock_(lock), field_(field) {}
  ~PublishedFd() {
    if (!kept_) Close();
  }
  PublishedFd(const PublishedFd&) = delete;
  PublishedFd& operator=(const PublishedFd&) = delete;
  void Close() {
    int fd;
    {
      std::lock_guard<std::mutex> guard(lock_);
      fd = field_.exchange(0);
    }
    if (fd != 0) ::close(fd);
  }
  // The descriptor lives on (and stays reachable from Cancel).
  void Keep() { kept_ = true; }

 private:
  std::mutex& lock_;
  std::atomic<int>& field_;
  bool kept_ = false;
};
}  // namespace

uint32_t CWifiInterface::AcceptPending(int listener, PendingAnnouncements& pending) {
  // A few at a time: under a flood the backlog never empties, and the connections already
  // taken must be read in between.
  for (size_t taken = 0; taken < kAcceptBatch; ++taken) {
    sockaddr_in from{};
    socklen_t fromLen = sizeof(from);
    int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &fromLen,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0 && errno == EINTR) continue;
    // Nothing more waiting, or a connection that failed on the way in (Linux reports its
    // network errors here): a stranger's doing, not a reason to stop listening.
    if (fd < 0 && ConnectionGoneOnTheWayIn(errno)) return RESULT_OK;
    if (fd >= 0) fd = NeverZero(fd);
    if (fd < 0) {
      // Out of descriptors: those who wait longest make room; anything else ends pairing.
      if ((errno == EMFILE || errno == ENFILE) && pending.EvictOne()) continue;
      return SystemError();
    }
    const uint32_t sender = from.sin_family == AF_INET ? ntohl(from.sin_addr.s_addr) : 0;
    pending.Add(fd, PendingAnnouncements::Clock::now(), sender);
  }
  return RESULT_OK;
}

// Waits for the real phone: the first connection whose announcement decrypts under the
// pairing key, holds what a phone sends, and names an address that takes the connection
// back (or the user's cancel). Connections that stay silent, send too much, send a frame
// that does not decrypt or does not hold an announcement, announce an address where nobody
// answers, or send the cancel message unasked are closed; the wait goes on for the others.
uint32_t CWifiInterface::WaitForPhone(char* deviceInfo) {
  const int listener = listenSocket.load();
  if (listener == 0) return RESULT_NOT_CONNECTED;
  if (::listen(listener, 128) != 0) return SystemError();
  const int flags = ::fcntl(listener, F_GETFL);
  if (flags < 0 || ::fcntl(listener, F_SETFL, flags | O_NONBLOCK) != 0) return SystemError();

  PendingAnnouncements pending;
  std::vector<pollfd> watched;
  for (;;) {
    // Cancel also connects to wake this poll; the bounded wait covers a wake that could not
    // get through (a full backlog).
    if (cancelRequested) return RESULT_CANCELLED;
    pending.DropExpired(PendingAnnouncements::Clock::now());
    waitingConnections = pending.Size();
    watched.assign(1, pollfd{listener, POLLIN, 0});
    for (size_t i = 0; i < pending.Size(); ++i) watched.push_back(pollfd{pending.Fd(i), POLLIN, 0});
    int timeout = pending.MsUntilNextDeadline(PendingAnnouncements::Clock::now());
    if (timeout < 0 || timeout > kCancelCheckMs) timeout = kCancelCheckMs;
    const int ready = ::poll(watched.data(), nfds_t(watched.size()), timeout);
    if (ready < 0 && errno != EINTR) return SystemError();
    if (cancelRequested) return RESULT_CANCELLED;
    if (ready <= 0) continue;

    // Back to front, so that removing one leaves the indexes of the others.
    for (size_t i = pending.Size(); i-- > 0;) {
      if (watched[i + 1].revents == 0) continue;
      std::vector<uint8_t> frame;
      const FrameStatus status = pending.Read(i, frame);
      if (status == FrameStatus::NoLength || status == FrameStatus::ShortBody) continue;
      if (status != FrameStatus::Ok) {
        pending.Remove(i);
        continue;
      }
      ::shutdown(pending.Fd(i), SHUT_WR);
      pending.Remove(i);
      uint32_t phoneAddress = 0;
      const uint32_t rc = ReadWifiAnnouncement(*app, frame, deviceInfo, phoneAddress);
      // The cancel message counts only when our own Cancel sent it, and then the flag is set.
      if (rc == RESULT_CANCELLED) continue;
      // Not under the pairing key, or not what a phone sends: someone else.
      if (rc == RESULT_INVALID_DATA) continue;
      if (rc != RESULT_OK) return rc;
      // Only a phone that takes the connection back is the one that scanned the code; an
      // address where nobody answers came from a frame that merely looked right.
      if (ConnectBack(phoneAddress) == RESULT_OK) return RESULT_OK;
      if (cancelRequested) return RESULT_CANCELLED;
      if (deviceInfo != nullptr) std::memset(deviceInfo, 0, kDeviceInfoSize);
    }
    if (watched[0].revents != 0) {
      const uint32_t rc = AcceptPending(listener, pending);
      if (rc != RESULT_OK) return rc;
    }
  }
}

uint32_t CWifiInterface::Connect(char* deviceInfo) {
  const uint32_t rc = Pair(deviceInfo);
  // Pairing is over, whichever way: the code has no further use.
  WipePairingCode();
  return rc;
}

uint32_t CWifiInterface::Pair(char* deviceInfo) {
  try {
    const uint32_t rc = WaitForPhone(deviceInfo);
    waitingConnections = 0;
    CloseListenSocket();
    if (rc != RESULT_OK) return cancelRequested ? RESULT_CANCELLED : rc;
    return RESULT_OK;
  } catch (...) {
    CloseListenSocket();
    return RESULT_FAIL;
  }
}

uint32_t CWifiInterface::ConnectBack(uint32_t phoneAddress) {
  const int fd = NewTcpSocket();
  if (fd < 0) return RESULT_NO_ADDRESS;
  Publish(backSocket, fd);
  PublishedFd guard(handOver, backSocket);
  if (cancelRequested) return RESULT_CANCELLED;

  // The announced address is a number whose most significant byte is the first dotted
  // number; the phone listens at the port the PC listened on.
  sockaddr_in phone{};
  phone.sin_family = AF_INET;
  phone.sin_port = htons(port);
  phone.sin_addr.s_addr = htonl(phoneAddress);
  if (!ConnectWithin(fd, phone)) return cancelRequested ? RESULT_CANCELLED : RESULT_NO_ADDRESS;
  // A shutdown by Cancel during the connect makes it fail; one that came just before it
  // may not, hence the second look at the flag.
  if (cancelRequested) return RESULT_CANCELLED;
  guard.Keep();
  connSocket = fd;
  return RESULT_OK;
}

// Connects `fd` (blocking again afterwards) within kConnectBackMs, watching for a cancel.
bool CWifiInterface::ConnectWithin(int fd, const sockaddr_in& to) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0;
  if (!connected && errno == EINPROGRESS) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectBackMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0 || cancelRequested) break;
      pollfd p{fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, int(std::min<long long>(left, kCancelCheckMs)));
      if (r < 0 && errno != EINTR) break;
      if (r <= 0) continue;
      int error = 0;
      socklen_t len = sizeof(error);
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
      break;
    }
  }
  return connected && ::fcntl(fd, F_SETFL, flags) == 0;
}

void CWifiInterface::Cancel() {
  try {
    cancelRequested = true;
    if (listenSocket.load() != 0) {
      // Still waiting for the phone: wake the accept with the cancel message.
      UniqueFd fd(NewTcpSocket());
      const sockaddr_in self = Ipv4(localAddress, port);
      if (fd.Valid() &&
          ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&self), sizeof(self)) == 0) {
        const uint8_t message[8] = {4, 0, 0, 0, 0x36, 0x00, 0x09, 0x80};
        SendOnce(fd.Get(), message, sizeof(message));
      }
    }
    // The link back to the phone: a shutdown makes a connect or transfer blocked on it
    // fail. Its owner closes it.
    std::lock_guard<std::mutex> lock(handOver);
    if (const int b = backSocket.load()) ::shutdown(b, SHUT_RDWR);
  } catch (...) {
  }
}

void CWifiInterface::Close() {
  CloseListenSocket();
  {
    std::lock_guard<std::mutex> lock(handOver);
    backSocket = 0;
  }
  CloseSocketField(connSocket);
}
