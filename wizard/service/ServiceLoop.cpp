// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ServiceLoop.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "RequestThreads.h"
#include "ResultCodes.h"
#include "SocketIo.h"
#include "ThreadPKCS11client.h"
#include "Timeouts.h"

namespace tolvane::service {

namespace {

// After a shortage of descriptors or memory the loop pauses this long before it tries again
// (the connection waits in the backlog meanwhile).
constexpr unsigned kShortagePauseMs = 100;

// How many queued rendezvous connections the loop accepts before it turns to the others.
constexpr int kAcceptBatch = 16;

bool WouldWait(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

bool IsShortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS;
}

// An accept error that leaves the listening socket as it was.
bool AcceptCanGoOn(int error) {
  if (WouldWait(error) || error == ECONNABORTED || error == EPROTO) return true;
  if (!IsShortage(error)) return false;
  ServiceShutdown::Pause(kShortagePauseMs);
  return true;
}

}  // namespace

namespace {
// epoll's mark for the wake socket; the rendezvous socket's is null, every other one points
// at its Waiting record.
char wakeMark;
}  // namespace

ServiceLoop::ServiceLoop(int rendezvous, const std::string& pathFolder, unsigned index)
    : rendezvous_(rendezvous),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      run_(ServiceShutdown::Run()),
      pool_(pathFolder, index, epoll_.Get()) {
  int pair[2];
  if (!epoll_.Valid() || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
  wake_ = ServiceSocket(pair[0]);
  wakePeer_.Reset(pair[1]);
  if (!wake_.Valid()) return;  // already stopping
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &wakeMark;
  if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, wake_.Get(), &ev) != 0) return;
  // Exclusive: a connection wakes one of the loops, not all of them.
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.ptr = nullptr;
  ready_ = ::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, rendezvous_, &ev) == 0;
}

// Closes every socket still waiting and removes the client paths opened for them.
ServiceLoop::~ServiceLoop() { waiting_.clear(); }

bool ServiceLoop::Run() {
  epoll_event events[64];
  for (;;) {
    const int n = ::epoll_wait(epoll_.Get(), events, 64, Timeout());
    if (exitThread) return true;
    if (n < 0 && errno != EINTR) return false;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == &wakeMark) return true;  // StopThread
      auto* w = static_cast<Waiting*>(events[i].data.ptr);
      if (w == nullptr) {
        // A listening socket that hangs up can take no more connections: accept would only
        // answer "try again", and epoll would report it again at once.
        if ((events[i].events & (EPOLLHUP | EPOLLERR)) != 0) return exitThread != 0;
        // Up to a batch of the queued modules at once; the loop comes back for the rest.
        bool more = true;
        for (int k = 0; more && k < kAcceptBatch; ++k) {
          if (!AcceptRendezvous(more)) return exitThread != 0;
        }
      } else if (waiting_.count(w) != 0) {
        Step(w);
      }
    }
    ExpireOverdue();
  }
}

bool ServiceLoop::AcceptRendezvous(bool& more) {
  const int fd = ::accept4(rendezvous_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    more = false;
    return AcceptCanGoOn(errno);
  }
  ServiceSocket connection(fd);
  // Stopping (the loop ends next), or a peer of another user: closed without a word.
  if (!connection.Valid() || !PeerIsSameUser(fd)) return true;
  try {
    ReadRendezvous(Add(Waiting::Kind::RendezvousBytes, std::move(connection)));
  } catch (...) {
    // No memory for it: the connection is closed, the module's call fails.
  }
  return true;
}

ServiceLoop::Waiting* ServiceLoop::Add(Waiting::Kind kind, ServiceSocket connection) {
  auto w = std::make_unique<Waiting>();
  Waiting* raw = w.get();
  w->kind = kind;
  w->connection = std::move(connection);
  StartWait(raw);
  waiting_.emplace(raw, std::move(w));
  return raw;
}

void ServiceLoop::StartWait(Waiting* w) {
  w->deadline = Clock::now() + kClientWait;
  if (w->deadline < nextDeadline_) nextDeadline_ = w->deadline;
}

bool ServiceLoop::Watch(Waiting* w, int fd) {
  if (w->watched == fd) return true;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = w;
  if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  w->watched = fd;
  return true;
}

void ServiceLoop::Step(Waiting* w) {
  try {
    switch (w->kind) {
      case Waiting::Kind::RendezvousBytes: ReadRendezvous(w); break;
      case Waiting::Kind::ClientConnection: AcceptClient(w); break;
      case Waiting::Kind::RequestHeader: ReadHeader(w); break;
    }
  } catch (...) {
    Drop(w);  // no memory: the module's call fails
  }
}

// The 26 bytes of the client path, however they come.
void ServiceLoop::ReadRendezvous(Waiting* w) {
  const ssize_t r = ::recv(w->connection.Get(), w->bytes + w->got, kClientPathSize - w->got,
                           MSG_DONTWAIT);
  if (r > 0) w->got += size_t(r);
  if (w->got == kClientPathSize) {
    OpenClientPath(w);
  } else if (r > 0 || (r < 0 && WouldWait(errno))) {
    if (!Watch(w, w->connection.Get())) Drop(w);
  } else {
    Drop(w);  // fewer than 26 bytes: closed without effect
  }
}

// The client path listens before the rendezvous connection closes: the module connects
// after that close, and its first attempt finds the path.
void ServiceLoop::OpenClientPath(Waiting* w) {
  if (!IsValidClientPath(reinterpret_cast<const char*>(w->bytes), kClientPathSize)) {
    Drop(w);
    return;
  }
  w->path = std::make_unique<ClientPathListener>(reinterpret_cast<const char*>(w->bytes), &pool_);
  if (!w->path->Listening() || !Watch(w, w->path->Get())) {
    Drop(w);
    StoreResultWithoutOperation(RESULT_OK, run_);  // no connection can come
    return;
  }
  w->connection.Reset();  // also leaves epoll
  w->kind = Waiting::Kind::ClientConnection;
  StartWait(w);
}

void ServiceLoop::AcceptClient(Waiting* w) {
  const int fd = ::accept4(w->path->Get(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    if (AcceptCanGoOn(errno)) return;
    Drop(w);
    StoreResultWithoutOperation(RESULT_OK, run_);
    return;
  }
  ServiceSocket connection(fd);
  w->path.reset();  // one connection per path: closed and removed now
  w->watched = -1;
  // Stopping, or a peer of another user: closed without a word, no trace in the result.
  if (!connection.Valid() || !PeerIsSameUser(fd)) {
    Drop(w);
    return;
  }
  w->connection = std::move(connection);
  w->kind = Waiting::Kind::RequestHeader;
  w->got = 0;
  StartWait(w);
  // The module sends its header right after it connects: mostly it is here already, and
  // epoll is needed only when it is not.
  ReadHeader(w);
}

void ServiceLoop::ReadHeader(Waiting* w) {
  constexpr size_t kHeader = sizeof(_RUVO_COMMAND_DATA);
  const ssize_t r = ::recv(w->connection.Get(), w->bytes + w->got, kHeader - w->got, MSG_DONTWAIT);
  if (r > 0) w->got += size_t(r);
  if (w->got == kHeader) {
    Dispatch(w);
  } else if (r <= 0 && !(r < 0 && WouldWait(errno))) {
    Drop(w);
    StoreResultWithoutOperation(RESULT_INVALID_DATA, run_);  // no operation
  } else if (!Watch(w, w->connection.Get())) {
    Drop(w);
    StoreResultWithoutOperation(RESULT_INVALID_DATA, run_);
  }
}

void ServiceLoop::Dispatch(Waiting* w) {
  auto request = std::make_unique<RequestStart>();
  std::memcpy(&request->header, w->bytes, sizeof(request->header));
  request->run = run_;
  if (AnswerInLoop(w->connection.Get(), request->header, run_)) {
    Drop(w);
    return;
  }
  // From here on the request's thread owns the connection.
  if (w->watched >= 0) ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, w->watched, nullptr);
  request->connection = std::move(w->connection);
  Drop(w);
  if (!RequestThreads::Run(std::move(request))) {
    StoreResultWithoutOperation(RESULT_FAIL, run_);
  }
}

void ServiceLoop::Expire(Waiting* w) {
  const Waiting::Kind kind = w->kind;
  Drop(w);
  if (kind == Waiting::Kind::ClientConnection) StoreResultWithoutOperation(RESULT_OK, run_);
  if (kind == Waiting::Kind::RequestHeader) StoreResultWithoutOperation(RESULT_INVALID_DATA, run_);
}

void ServiceLoop::ExpireOverdue() {
  const Clock::time_point now = Clock::now();
  if (now < nextDeadline_) return;
  nextDeadline_ = Clock::time_point::max();
  std::vector<Waiting*> overdue;
  for (const auto& entry : waiting_) {
    if (entry.first->deadline <= now) {
      overdue.push_back(entry.first);
    } else if (entry.first->deadline < nextDeadline_) {
      nextDeadline_ = entry.first->deadline;
    }
  }
  for (Waiting* w : overdue) Expire(w);
}

int ServiceLoop::Timeout() const {
  if (waiting_.empty() || nextDeadline_ == Clock::time_point::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(nextDeadline_ - Clock::now());
  return left.count() < 0 ? 0 : int(left.count());
}

}  // namespace tolvane::service
