// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ClientPathPool.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "ServiceEndpoint.h"
#include "SocketIo.h"

namespace tolvane::service {

ClientPathFolder::ClientPathFolder() {
  char name[] = "/tmp/tolvane-paths.XXXXXX";
  if (::mkdtemp(name) != nullptr) path_ = name;
}

ClientPathFolder::~ClientPathFolder() {
  if (!path_.empty()) ::rmdir(path_.c_str());
}

ClientPathPool::ClientPathPool(const std::string& folder, unsigned index, int epoll) : epoll_(epoll) {
  if (folder.empty()) return;
  try {
    listeners_.reserve(kListeners);
    for (size_t i = 0; i < kListeners; ++i) {
      Listener l;
      l.path = folder + "/" + std::to_string(index) + "-" + std::to_string(i);
      l.socket.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      bool bound = false;
      if (!l.socket.Valid() || !ListenOwnerOnly(l.socket.Get(), l.path.c_str(), bound)) {
        if (bound) ::unlink(l.path.c_str());
        break;  // fewer listeners: the rest of the requests bind their own
      }
      listeners_.push_back(std::move(l));
    }
  } catch (...) {
    // No memory: the listeners made so far serve.
  }
}

ClientPathPool::~ClientPathPool() {
  for (Listener& l : listeners_) {
    l.socket.Reset();
    ::unlink(l.path.c_str());
  }
}

namespace {

// Connections queued on a listener that are no request's: a module that connected twice to
// its client path, or one that got there just as the loan ended.
void CloseQueued(int listener) {
  int stray;
  while ((stray = AcceptOne(listener)) >= 0) ::close(stray);
}

}  // namespace

int ClientPathPool::Lend(const char* clientPath) {
  if (!usable_) return -1;
  for (Listener& l : listeners_) {
    if (l.lent) continue;
    CloseQueued(l.socket.Get());
    if (::link(l.path.c_str(), clientPath) != 0) {
      // A file already at the client path (EEXIST) is that request's alone; anything else
      // (another file system at /tmp, a security policy) holds for every request.
      if (errno == EXDEV || errno == EPERM || errno == EACCES || errno == EMLINK) usable_ = false;
      return -1;
    }
    l.lent = true;
    return l.socket.Get();
  }
  return -1;
}

void ClientPathPool::GiveBack(int fd) {
  for (Listener& l : listeners_) {
    if (l.socket.Get() != fd) continue;
    // The loop may have watched it for the loan; closing is what removed the socket of a
    // request's own from epoll, a lent one has to leave by itself.
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    // The path is gone: whatever came in through it besides the request's own connection is
    // closed now rather than left waiting until the next loan.
    CloseQueued(fd);
    l.lent = false;
    return;
  }
}

}  // namespace tolvane::service
