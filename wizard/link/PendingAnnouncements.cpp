// SPDX-License-Identifier: LGPL-2.1-or-later
#include "PendingAnnouncements.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "FrameLimits.h"

using namespace tolvane;

namespace {

// Only the cancel message (4) or a ciphertext (a non-zero multiple of 16) can be valid.
bool AnnouncementShape(uint32_t n) { return n == 4 || (n != 0 && n % 16 == 0); }

// The length ahead of the body, buffered on top of MAX_WIFI_ANNOUNCEMENT.
constexpr size_t kLengthWord = 4;

}  // namespace

void PendingAnnouncements::Add(int fd, Clock::time_point now, uint32_t sender) {
  const size_t own = CountFrom(sender);
  if (own >= kMaxPerSender) {
    RemoveOldestFrom(sender);
  } else if (pending_.size() >= kMaxPending) {
    // A sender that holds as many as anyone makes room among its own.
    const uint32_t biggest = BiggestSender();
    RemoveOldestFrom(own >= CountFrom(biggest) ? sender : biggest);
  }
  Pending p;
  p.fd.Reset(fd);
  p.deadline = now + wait_;
  p.sender = sender;
  pending_.push_back(std::move(p));
}

size_t PendingAnnouncements::CountFrom(uint32_t sender) const {
  return size_t(std::count_if(pending_.begin(), pending_.end(),
                              [sender](const Pending& p) { return p.sender == sender; }));
}

void PendingAnnouncements::RemoveOldestFrom(uint32_t sender) {
  // The list is in arrival order: the first of the sender is its oldest.
  const auto it = std::find_if(pending_.begin(), pending_.end(),
                               [sender](const Pending& p) { return p.sender == sender; });
  if (it != pending_.end()) pending_.erase(it);
}

// The sender holding most; of equals, the one whose oldest came first.
uint32_t PendingAnnouncements::BiggestSender() const {
  uint32_t chosen = pending_.empty() ? 0 : pending_.front().sender;
  size_t most = 0;
  for (const Pending& p : pending_) {
    const size_t n = CountFrom(p.sender);
    if (n > most) {
      most = n;
      chosen = p.sender;
    }
  }
  return chosen;
}

bool PendingAnnouncements::EvictOne() {
  if (pending_.empty()) return false;
  RemoveOldestFrom(BiggestSender());
  return true;
}

FrameStatus PendingAnnouncements::Read(size_t i, std::vector<uint8_t>& frame) {
  Pending& p = pending_[i];
  for (;;) {
    // Never more than the longest announcement: what follows it is left unread.
    const size_t room = kLengthWord + kMaxWifiAnnouncement - p.bytes.size();
    if (room == 0) break;
    uint8_t chunk[512];
    const ssize_t r = ::recv(p.fd.Get(), chunk, std::min(room, sizeof(chunk)), MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (r <= 0) {
      // Ended (or failed) before a whole announcement: nothing more can come.
      const FrameStatus s = ParseFrame(p.bytes.data(), p.bytes.size(), kMaxWifiAnnouncement,
                                       LengthWord::LittleEndian, AnnouncementShape, frame);
      return s == FrameStatus::Ok ? s : FrameStatus::Refused;
    }
    p.bytes.insert(p.bytes.end(), chunk, chunk + r);
    const FrameStatus s = ParseFrame(p.bytes.data(), p.bytes.size(), kMaxWifiAnnouncement,
                                     LengthWord::LittleEndian, AnnouncementShape, frame);
    if (s != FrameStatus::NoLength && s != FrameStatus::ShortBody) return s;
  }
  return ParseFrame(p.bytes.data(), p.bytes.size(), kMaxWifiAnnouncement,
                    LengthWord::LittleEndian, AnnouncementShape, frame);
}

void PendingAnnouncements::Remove(size_t i) { pending_.erase(pending_.begin() + long(i)); }

void PendingAnnouncements::DropExpired(Clock::time_point now) {
  // A deadline equal to now has expired, matching the 0 that MsUntilNextDeadline returns for it.
  pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                [now](const Pending& p) { return p.deadline <= now; }),
                 pending_.end());
}

int PendingAnnouncements::MsUntilNextDeadline(Clock::time_point now) const {
  if (pending_.empty()) return -1;
  Clock::time_point next = pending_.front().deadline;
  for (const Pending& p : pending_) next = std::min(next, p.deadline);
  if (next <= now) return 0;
  // Rounded up, so 0.4 ms gives 1: a wait of 0 would wake the caller before anything has expired.
  // The cap keeps the value within int.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
  return int(std::min<long long>(ms, 1 << 30));
}
