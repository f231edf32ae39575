// SPDX-License-Identifier: LGPL-2.1-or-later
// The one reader of length words from outside: a refused length costs no allocation and
// no wait, whatever the peer sends after it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "ByteWriter.h"
#include "FrameLimits.h"
#include "FrameReader.h"
#include "UniqueFd.h"

using namespace tolvane;

namespace {

// Two connected stream sockets in one process: the test writes on `peer`, and the reader under
// test reads from `ours`. What is sent waits in the socket, so no second thread is needed.
struct Pair {
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      ours.Reset(fds[0]);
      peer.Reset(fds[1]);
    }
  }
  void Send(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(::send(peer.Get(), bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
  }
  // What is still unread on our end, without waiting.
  size_t Pending() {
    uint8_t buf[256];
    // MSG_PEEK leaves the bytes in place and MSG_DONTWAIT returns at once when there are none;
    // that error and an end of stream both count as 0.
    const ssize_t r = ::recv(ours.Get(), buf, sizeof(buf), MSG_DONTWAIT | MSG_PEEK);
    return r > 0 ? size_t(r) : 0;
  }
  UniqueFd ours, peer;
};

// The announced length and the number of body bytes are independent, so a frame can promise more
// or less than it carries. Body byte i has the value i, which lets the tests check content as well
// as size.
std::vector<uint8_t> Frame(uint32_t length, size_t bodyBytes, LengthWord order) {
  ByteWriter w;
  if (order == LengthWord::LittleEndian) {
    w.U32LE(length);
  } else {
    w.U32Host(length);
  }
  for (size_t i = 0; i < bodyBytes; ++i) w.U8(uint8_t(i));
  return w.Take();
}

// Zero needs its own test, since 0 % 16 is 0 and would pass.
bool MultipleOf16(uint32_t n) { return n != 0 && n % 16 == 0; }

}  // namespace

TEST(FrameReader, LengthWordAgainstLimitAndRule) {
  struct Case {
    const char* what;
    uint32_t length;
    size_t sent;  // body bytes the peer sends
    LengthWord order;
    bool withRule;
    FrameStatus want;
    size_t leftUnread;  // body bytes our end must not have consumed
  };
  const Case cases[] = {
      {"within the limit", 32, 32, LengthWord::LittleEndian, true, FrameStatus::Ok, 0},
      {"exactly the limit", 64, 64, LengthWord::LittleEndian, false, FrameStatus::Ok, 0},
      {"host order", 48, 48, LengthWord::HostOrder, true, FrameStatus::Ok, 0},
      {"one over the limit", 65, 8, LengthWord::LittleEndian, false, FrameStatus::Refused, 8},
      {"gigabytes announced", 0xFFFFFFF0u, 16, LengthWord::LittleEndian, true,
       FrameStatus::Refused, 16},
      {"breaks the rule", 20, 20, LengthWord::LittleEndian, true, FrameStatus::Refused, 20},
      {"zero without a rule", 0, 0, LengthWord::LittleEndian, false, FrameStatus::Ok, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pair pair;
    pair.Send(Frame(c.length, c.sent, c.order));
    // Filled beforehand, so an empty body after a refusal shows that the reader cleared it.
    std::vector<uint8_t> body(3, 0xAA);
    // No case announces 1, so a match below proves that the reader wrote the value.
    uint32_t announced = 1;
    const LengthRule rule = c.withRule ? LengthRule(MultipleOf16) : LengthRule();
    // The limit is 64 in every case: 64 passes and 65 is refused. A length of 20 is under the
    // limit but fails the rule, as 20 % 16 is 4.
    EXPECT_EQ(ReceiveFrame(pair.ours.Get(), 64, c.order, rule, body, &announced), c.want);
    // The announced length is reported for refused frames too.
    EXPECT_EQ(announced, c.length);
    if (c.want == FrameStatus::Ok) {
      ASSERT_EQ(body.size(), c.length);
      for (size_t i = 0; i < body.size(); ++i) EXPECT_EQ(body[i], uint8_t(i));
    } else {
      EXPECT_TRUE(body.empty());
    }
    // Only body bytes are counted, so this also shows that the four bytes of the length word were
    // consumed.
    EXPECT_EQ(pair.Pending(), c.leftUnread) << "a refused body is never read";
  }
}

TEST(FrameReader, EndsOfStream) {
  {
    Pair pair;
    // Two of the four bytes of a length word.
    pair.Send({16, 0});
    // Closing the peer ends the stream; with it open the reader could wait for the missing bytes.
    pair.peer.Reset();
    std::vector<uint8_t> body;
    EXPECT_EQ(ReceiveFrame(pair.ours.Get(), 64, LengthWord::LittleEndian, {}, body),
              FrameStatus::NoLength);
  }
  {
    Pair pair;
    // Announces 16 bytes and sends 10, so the stream ends inside the body.
    pair.Send(Frame(16, 10, LengthWord::LittleEndian));
    pair.peer.Reset();
    std::vector<uint8_t> body;
    EXPECT_EQ(ReceiveFrame(pair.ours.Get(), 64, LengthWord::LittleEndian, {}, body),
              FrameStatus::ShortBody);
    // The ten bytes that did arrive are not handed out.
    EXPECT_TRUE(body.empty());
  }
}

TEST(FrameReader, BodyOfAHeaderLength) {
  // Two header fields added up may pass 32 bits: the sum is compared, not a wrapped one.
  Pair pair;
  std::vector<uint8_t> body;
  // The sum is 0x100000001; cut to 32 bits it would be 1 and pass for a one-byte body. Nothing has
  // been sent yet, so the refusal cannot depend on any data.
  EXPECT_EQ(ReceiveFrameBody(pair.ours.Get(), uint64_t(0xFFFFFFFFu) + 2, kMaxRequestPayload, body),
            FrameStatus::Refused);
  pair.Send({1, 2, 3});
  // No length word comes first here: the caller already knows the length, and all three bytes are
  // body. The same socket still works after the refusal above.
  EXPECT_EQ(ReceiveFrameBody(pair.ours.Get(), 3, kMaxRequestPayload, body), FrameStatus::Ok);
  EXPECT_EQ(body, (std::vector<uint8_t>{1, 2, 3}));
}
