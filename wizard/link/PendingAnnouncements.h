// SPDX-License-Identifier: LGPL-2.1-or-later
// The connections to the WiFi pairing port that have not delivered their announcement yet.
// Anyone on the network can connect there, so none of them may hold pairing up: each gets
// a bounded time and a bounded number of bytes, several wait side by side, and each sender
// (remote address) has a few places of its own: a sender that opens more makes room among
// its own, and when all places are taken the sender holding most gives one up (the newcomer
// itself when it holds as many). So hosts that flood the port, up to as many as there are
// places, evict only their own connections, never the phone's one.
#pragma once
#include <poll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "FrameReader.h"
#include "Timeouts.h"
#include "UniqueFd.h"

class PendingAnnouncements {
 public:
  using Clock = std::chrono::steady_clock;

  // How long a connection may take to deliver its whole announcement.
  static constexpr std::chrono::milliseconds kWait = tolvane::kAnnouncementWait;
  // How many connections wait side by side, and how many of them one sender may hold.
  static constexpr size_t kMaxPending = 32;
  static constexpr size_t kMaxPerSender = 4;

  explicit PendingAnnouncements(std::chrono::milliseconds wait = kWait) : wait_(wait) {}

  // Takes over a connected, non-blocking socket from `sender` (its remote address).
  void Add(int fd, Clock::time_point now, uint32_t sender);
  // Closes one connection of the sender that holds most (its oldest); false when empty.
  bool EvictOne();
  size_t CountFrom(uint32_t sender) const;
  size_t Size() const { return pending_.size(); }
  bool Empty() const { return pending_.empty(); }
  int Fd(size_t i) const { return pending_[i].fd.Get(); }

  // Reads what connection i has sent so far. Ok: `frame` holds its whole announcement
  // (ciphertext or cancel message). NoLength/ShortBody: still coming. Refused: it
  // announced a length no announcement has, or ended first; the caller drops it.
  tolvane::FrameStatus Read(size_t i, std::vector<uint8_t>& frame);
  void Remove(size_t i);
  // Closes every connection whose time is up.
  void DropExpired(Clock::time_point now);
  // Milliseconds until the next connection's time is up (at least 0); -1 with none.
  int MsUntilNextDeadline(Clock::time_point now) const;
  void Clear() { pending_.clear(); }

 private:
  struct Pending {
    tolvane::UniqueFd fd;
    Clock::time_point deadline;
    uint32_t sender = 0;
    std::vector<uint8_t> bytes;
  };
  void RemoveOldestFrom(uint32_t sender);
  uint32_t BiggestSender() const;
  std::chrono::milliseconds wait_;
  std::vector<Pending> pending_;
};
