// SPDX-License-Identifier: LGPL-2.1-or-later
// One of the listener's event loops (epoll): accepts rendezvous connections, reads their 26 bytes,
// opens the client paths, accepts the one connection on each and reads its request header,
// all without waiting on any one socket. What needs no card work (the probe, a certificate
// answer) is answered right here; a request that waits for people or the phone goes to a
// thread of the request thread cache. Every step that waits for a module is bounded by
// kClientWait; the loop goes on after a shortage of descriptors or memory. One loop per
// processor shares the rendezvous socket (each connection is accepted by one of them, which
// then carries it to its end), so that many modules at once are not served by one processor
// alone. Client paths are links to listeners the loop lends (ClientPathPool).
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>

#include "ClientPathListener.h"
#include "ClientPathPool.h"
#include "LocalLink.h"
#include "ServiceShutdown.h"
#include "UniqueFd.h"

namespace tolvane::service {

class ServiceLoop {
 public:
  using Clock = std::chrono::steady_clock;

  // `rendezvous`: the listening rendezvous socket (non-blocking), kept by the caller; it may be
  // shared by several loops. `pathFolder` (may be empty) holds the listeners this loop lends
  // to requests, named after `index`, the loop's number.
  ServiceLoop(int rendezvous, const std::string& pathFolder, unsigned index);
  ServiceLoop(const ServiceLoop&) = delete;
  ServiceLoop& operator=(const ServiceLoop&) = delete;
  ~ServiceLoop();

  // False when the loop could not be set up.
  bool Ready() const { return ready_; }
  // Runs until StopThread ends the service (true), or until the loop cannot go on (false).
  bool Run();

 private:
  // A socket the loop waits on for a module.
  struct Waiting {
    enum class Kind { RendezvousBytes, ClientConnection, RequestHeader } kind;
    Clock::time_point deadline;
    ServiceSocket connection;                     // RendezvousBytes, RequestHeader
    std::unique_ptr<ClientPathListener> path;     // ClientConnection
    uint8_t bytes[kClientPathSize] = {};         // the 26 bytes, or the 16 of the header
    size_t got = 0;
    int watched = -1;  // the descriptor epoll watches for it, if any
  };

  // False when the loop cannot go on accepting; `more` false once the queue is empty.
  bool AcceptRendezvous(bool& more);
  Waiting* Add(Waiting::Kind kind, ServiceSocket connection);
  void Drop(Waiting* w) { waiting_.erase(w); }
  void StartWait(Waiting* w);
  // Lets epoll report `fd` for `w`; false (and `w` dropped) when epoll refused.
  bool Watch(Waiting* w, int fd);
  void Step(Waiting* w);
  void ReadRendezvous(Waiting* w);
  void OpenClientPath(Waiting* w);
  void AcceptClient(Waiting* w);
  void ReadHeader(Waiting* w);
  void Dispatch(Waiting* w);
  void Expire(Waiting* w);
  void ExpireOverdue();
  int Timeout() const;

  int rendezvous_;
  UniqueFd epoll_;
  // Shut down by StopThread with the service's other sockets: wakes this loop even when
  // another loop was woken for the rendezvous socket.
  ServiceSocket wake_;
  UniqueFd wakePeer_;
  bool ready_ = false;
  const unsigned run_;
  // Before the waiting records: their client paths go back to it when they are destroyed.
  ClientPathPool pool_;
  std::unordered_map<Waiting*, std::unique_ptr<Waiting>> waiting_;
  Clock::time_point nextDeadline_ = Clock::time_point::max();
};

}  // namespace tolvane::service
