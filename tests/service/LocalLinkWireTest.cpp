// SPDX-License-Identifier: LGPL-2.1-or-later
// The local link byte for byte: a signature with the PIN from the client, every byte the
// client sends and receives, and every plaintext the phone gets, written out as literals.
// The module and the service share their constants, so only literals catch a wrong one.
#include "ServiceFixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool LittleEndianHost() {
  const uint32_t one = 1;
  uint8_t first = 0;
  std::memcpy(&first, &one, 1);
  return first == 1;
}

// Everything the service sent until it closed the connection, once `wanted` bytes came.
Bytes ReadAll(LocalLinkClient& client, size_t wanted) {
  Bytes got(wanted);
  if (!client.Read(got.data(), wanted)) return {};
  Bytes extra;
  client.WaitClosed(10000, &extra);
  got.insert(got.end(), extra.begin(), extra.end());
  return got;
}

TEST_F(ServiceTest, SignatureWithTheClientsPinByteForByte) {
  if (!LittleEndianHost()) GTEST_SKIP() << "the literals are those of a little-endian host";
  // CMD_SIGN 0xF2, PIN from the client 0xFE, a 4-byte label "AB" (UTF-16LE), 2 bytes of data.
  const Bytes request = {0xf2, 0, 0, 0, 0xfe, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0, 'A', 0, 'B', 0, 'x', 'y'};
  const Bytes pinTransfer = {0, 0, 0, 0, 4, 0, 0, 0, '1', '2', '3', '4'};
  const struct {
    const char* name;
    DialogAnswer::Action answer;
    Bytes toPhone;     // the confirmation answer's plaintext
    Bytes toClient;    // after the request and the PIN transfer, up to the close
  } cases[] = {
      {"approved", DialogAnswer::Ok, {0x00, 0x00, 0x10, 0x80},
       {0xf3, 0, 0, 0, 0xf4, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0x5a, 0x5b, 0x5c}},
      {"refused", DialogAnswer::Cancel, {0x36, 0x00, 0x09, 0x80},
       {0xf3, 0, 0, 0, 0xf4, 0, 0, 0, 0x36, 0x00, 0x09, 0x80, 4, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    phone->Run([](FakePhone& p) {
      Bytes m;
      if (!p.Receive(m)) return;
      p.Send({}, {0xf5, 0, 0, 0, 0xf3, 0, 0, 0});
      if (!p.Receive(m)) return;
      p.Send({}, {0xf4, 0, 0, 0});
      if (p.Receive(m) && m == Bytes{0x00, 0x00, 0x10, 0x80}) p.Send({}, {0x00, 0x00, 0x10, 0x80, 0x5a, 0x5b, 0x5c});
    });
    // A dialog of its own per case; a dialog that should not come (the PIN dialog, were the
    // client's PIN not recognised) is cancelled rather than left waiting, and counted.
    DialogDriver dialogs;
    dialogs.Answer({{c.answer}, {DialogAnswer::Cancel}, {DialogAnswer::Cancel}});
    Bytes toClient;
    std::atomic<bool> done{false};
    std::thread client([&] {
      LocalLinkClient link;
      Bytes first(4);
      if (link.Open() && link.SendBytes(request) && link.Read(first.data(), 4) && link.SendBytes(pinTransfer)) {
        toClient = first;
        const Bytes rest = ReadAll(link, c.toClient.size() - 4);
        toClient.insert(toClient.end(), rest.begin(), rest.end());
      }
      done = true;
    });
    EXPECT_TRUE(dialogs.RunUntil([&] { return done.load(); }, 30000));
    client.join();
    phone->Join();
    EXPECT_EQ(toClient, c.toClient);
    ASSERT_EQ(dialogs.Seen().size(), 1u) << "the confirmation only";
    EXPECT_EQ(dialogs.Seen()[0].type, Gtk::MESSAGE_QUESTION);
    const auto got = phone->Received();
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[got.size() - 3], (Bytes{0xf2, 0, 0, 0, 4, 0, 0, 0, 'A', 0, 'B', 0, 'x', 'y'}));
    EXPECT_EQ(got[got.size() - 2], (Bytes{0, 0, 0, 0, '1', '2', '3', '4'}));
    EXPECT_EQ(got.back(), c.toPhone);
  }
}

}  // namespace
