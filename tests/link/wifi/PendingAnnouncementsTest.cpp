// SPDX-License-Identifier: LGPL-2.1-or-later
// The connections that wait to deliver an announcement: each is bounded in time and bytes,
// and the number waiting side by side is bounded too.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <vector>

#include "ByteWriter.h"
#include "FrameLimits.h"
#include "PendingAnnouncements.h"
#include "UniqueFd.h"

using namespace tolvane;
using Clock = PendingAnnouncements::Clock;

namespace {

// A connected pair: the test writes on `peer`, the waiting list owns the other end.
UniqueFd AddConnection(PendingAnnouncements& pending, Clock::time_point now, uint32_t sender = 1) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return {};
  pending.Add(fds[0], now, sender);
  return UniqueFd(fds[1]);
}

void Send(const UniqueFd& fd, const std::vector<uint8_t>& bytes) {
  ASSERT_EQ(::send(fd.Get(), bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
}

// True once our end of the pair was closed.
bool Closed(const UniqueFd& peer) {
  uint8_t b;
  return ::send(peer.Get(), &b, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0;
}

}  // namespace

TEST(PendingAnnouncements, AnnouncementComesInPieces) {
  PendingAnnouncements pending;
  const UniqueFd peer = AddConnection(pending, Clock::now());
  std::vector<uint8_t> frame;
  EXPECT_EQ(pending.Read(0, frame), FrameStatus::NoLength) << "nothing sent yet";
  Send(peer, {32, 0});
  EXPECT_EQ(pending.Read(0, frame), FrameStatus::NoLength);
  Send(peer, {0, 0, 1, 2, 3});
  EXPECT_EQ(pending.Read(0, frame), FrameStatus::ShortBody);
  std::vector<uint8_t> rest(29, 9);
  Send(peer, rest);
  ASSERT_EQ(pending.Read(0, frame), FrameStatus::Ok);
  ASSERT_EQ(frame.size(), 32u);
  EXPECT_EQ(frame[0], 1);
  EXPECT_EQ(frame[31], 9);
}

TEST(PendingAnnouncements, RefusedAtTheLengthWordOrWhenItEndsShort) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool thenEnds;
    FrameStatus want;
  };
  ByteWriter huge;
  huge.U32LE(0xFFFFFFF0u);
  for (int i = 0; i < 64; ++i) huge.U8(0x41);
  ByteWriter overLimit;
  overLimit.U32LE(kMaxWifiAnnouncement + 16);
  const Case cases[] = {
      {"gigabytes announced", huge.Take(), false, FrameStatus::Refused},
      {"over the limit by one block", overLimit.Take(), false, FrameStatus::Refused},
      {"not whole blocks", {17, 0, 0, 0}, false, FrameStatus::Refused},
      {"zero length", {0, 0, 0, 0}, false, FrameStatus::Refused},
      {"ends inside the length word", {16, 0}, true, FrameStatus::Refused},
      {"ends inside the body", {16, 0, 0, 0, 1, 2, 3}, true, FrameStatus::Refused},
      {"the limit exactly", {}, false, FrameStatus::ShortBody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PendingAnnouncements pending;
    UniqueFd peer = AddConnection(pending, Clock::now());
    std::vector<uint8_t> bytes = c.bytes;
    if (bytes.empty()) {
      ByteWriter w;
      w.U32LE(kMaxWifiAnnouncement);
      bytes = w.Take();
    }
    Send(peer, bytes);
    if (c.thenEnds) peer.Reset();
    std::vector<uint8_t> frame;
    EXPECT_EQ(pending.Read(0, frame), c.want);
    EXPECT_TRUE(frame.empty());
  }
}

TEST(PendingAnnouncements, TimeAndRoomAreBounded) {
  PendingAnnouncements pending(std::chrono::milliseconds(50));
  const Clock::time_point start = Clock::now();
  std::vector<UniqueFd> peers;
  // One connection from each of as many senders as there is room for.
  const size_t room = PendingAnnouncements::kMaxPending;
  for (size_t i = 0; i < room; ++i) {
    peers.push_back(AddConnection(pending, start + std::chrono::milliseconds(std::min<size_t>(i, 7)),
                                  uint32_t(100 + i)));
  }
  EXPECT_EQ(pending.MsUntilNextDeadline(start), 50);
  EXPECT_FALSE(Closed(peers[0]));
  // One more than the room, from a new sender: all hold one, so the oldest goes.
  peers.push_back(AddConnection(pending, start + std::chrono::milliseconds(20), 99));
  EXPECT_EQ(pending.Size(), PendingAnnouncements::kMaxPending);
  EXPECT_TRUE(Closed(peers[0]));
  EXPECT_FALSE(Closed(peers[1]));
  EXPECT_EQ(pending.MsUntilNextDeadline(start), 51);

  // Those whose time is up go; the newest stays until its own.
  pending.DropExpired(start + std::chrono::milliseconds(60));
  EXPECT_EQ(pending.Size(), 1u);
  EXPECT_TRUE(Closed(peers[room - 1]));
  EXPECT_FALSE(Closed(peers.back()));
  EXPECT_EQ(pending.MsUntilNextDeadline(start + std::chrono::milliseconds(80)), 0);
  pending.DropExpired(start + std::chrono::milliseconds(70));
  EXPECT_TRUE(pending.Empty());
  EXPECT_EQ(pending.MsUntilNextDeadline(start), -1);
}

// One flooding host, or several, must not push out the phone's single connection: a sender
// over its share makes room among its own, and a full list takes from the sender holding
// most.
TEST(PendingAnnouncements, FloodersEvictOnlyTheirOwn) {
  constexpr uint32_t kPhone = 0xC0A80114;  // 192.168.1.20
  const Clock::time_point now = Clock::now();
  const size_t share = PendingAnnouncements::kMaxPerSender;
  const struct {
    const char* what;
    size_t senders;
  } cases[] = {{"one flooding address", 1}, {"three", 3}, {"as many addresses as the list has room for beside the phone", PendingAnnouncements::kMaxPending - 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PendingAnnouncements pending;
    const UniqueFd phone = AddConnection(pending, now, kPhone);
    std::vector<std::vector<UniqueFd>> flood(c.senders);
    for (size_t round = 0; round < 3 * PendingAnnouncements::kMaxPending; ++round) {
      for (size_t f = 0; f < c.senders; ++f) flood[f].push_back(AddConnection(pending, now, uint32_t(f + 1)));
    }
    EXPECT_FALSE(Closed(phone)) << "the phone's connection is still read";
    EXPECT_EQ(pending.CountFrom(kPhone), 1u);
    EXPECT_LE(pending.Size(), PendingAnnouncements::kMaxPending);
    for (size_t f = 0; f < c.senders; ++f) {
      EXPECT_LE(pending.CountFrom(uint32_t(f + 1)), share);
      EXPECT_TRUE(Closed(flood[f].front())) << "a flooder's oldest went";
    }
    if (c.senders == 1) {
      EXPECT_EQ(pending.Size(), 1 + share);
      for (size_t i = 0; i < share; ++i) EXPECT_FALSE(Closed(flood[0][flood[0].size() - 1 - i]));
    }
  }
}
