// SPDX-License-Identifier: LGPL-2.1-or-later
// Listening sockets made once and lent to requests, so that a request's client path costs a
// hard link and its removal instead of a new socket file. Binding a socket creates a new
// file in /tmp and closing it frees one again; on a disk /tmp (ext4) that is most of the
// work the kernel does under /tmp's one lock for every request, and with many modules at
// once that lock is what they queue for. A link to a socket file reaches the socket bound
// to it: the module connects to its client path and lands on the lent listener.
//
// Each event loop has a pool of its own (no locking). The listeners are bound in a folder
// of the service's (made owner-only by mkdtemp, on /tmp's file system: a hard link cannot
// cross file systems) and are owner-only, like every client path.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

#include "UniqueFd.h"

namespace tolvane::service {

// The service run's folder for the lent listeners, removed with what is left in it.
class ClientPathFolder {
 public:
  // Makes a fresh folder in /tmp; Path() is empty when that failed (requests then bind
  // sockets of their own).
  ClientPathFolder();
  ~ClientPathFolder();
  ClientPathFolder(const ClientPathFolder&) = delete;
  ClientPathFolder& operator=(const ClientPathFolder&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

class ClientPathPool {
 public:
  static constexpr size_t kListeners = 8;

  // Binds up to kListeners listeners in `folder` (none when it is empty), named after the
  // loop's `index`. `epoll`: the loop's epoll descriptor, which a listener leaves when it
  // comes back.
  ClientPathPool(const std::string& folder, unsigned index, int epoll);
  // Closes the listeners and removes their files.
  ~ClientPathPool();
  ClientPathPool(const ClientPathPool&) = delete;
  ClientPathPool& operator=(const ClientPathPool&) = delete;

  // Lends a listener reachable at `clientPath`: -1 when none is free or the link could not
  // be made (the caller binds a socket of its own; a file already at `clientPath` makes that
  // fail too). Connections still queued from an earlier loan are closed first.
  int Lend(const char* clientPath);
  // Takes back the listener `fd` lent earlier, after the caller removed the client path.
  void GiveBack(int fd);

 private:
  struct Listener {
    UniqueFd socket;
    std::string path;
    bool lent = false;
  };

  std::vector<Listener> listeners_;
  bool usable_ = true;  // false once a link failed in a way that every later one would
  int epoll_;
};

}  // namespace tolvane::service
