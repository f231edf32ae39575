// SPDX-License-Identifier: LGPL-2.1-or-later
// The secure channel: cipher sizes, framing, and the transfer rules over a real socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "CApp.h"
#include "ResultCodes.h"
#include "SocketPairTransport.h"

using namespace tolvane;

namespace {

// Checks CApp's cipher on its own and its framed transfer against a real peer. The Cipher tests
// key a CApp and call Encrypt and Decrypt directly. The ChannelOverSocket tests hand the app one
// end of a socket pair and play the other side by writing to or draining the raw descriptor. A key
// must be set before anything is encrypted, and a transport before anything is sent. A Buffer owns
// the output of one Encrypt or Decrypt call and frees it, so each call needs a fresh one and a
// Buffer is not to be copied.
struct Buffer {
  uint8_t* p = nullptr;
  uint32_t n = 0;
  ~Buffer() { std::free(p); }
  std::vector<uint8_t> Bytes() const { return std::vector<uint8_t>(p, p + n); }
};

// Gives 32 consecutive byte values, so seed 1 yields 1 to 32. Two seeds differ in the first 16
// bytes as well, and therefore in the IV.
void KeyFrom(CApp& app, uint8_t seed) {
  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = uint8_t(seed + i);
  app.SetSharedKey(key, 32);
}

class ChannelOverSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    app.resetPauseMs = 0;
    KeyFrom(app, 1);
    // Create returns the app's end and stores the peer's descriptor in phone. The assertion after
    // it ends SetUp before a null transport can reach the app.
    transport = SocketPairTransport::Create(phone);
    ASSERT_NE(transport, nullptr);
    app.pInterface = transport;
  }
  void TearDown() override {
    if (phone >= 0) ::close(phone);
  }
  CApp app;
  SocketPairTransport* transport = nullptr;
  // The peer's end, or -1 once a test has closed it itself. Without that mark TearDown would close
  // the number a second time, when it may already belong to another descriptor.
  int phone = -1;
};

}  // namespace

TEST(Cipher, SizesFollowPkcs7Padding) {
  CApp app;
  KeyFrom(app, 7);
  // Padding adds 1 to 16 bytes, so the size is (plain / 16 + 1) * 16. For 300 bytes that is (18 +
  // 1) * 16 = 304, and a full block of 16 grows to 32.
  const struct {
    uint32_t plain, cipher;
  } cases[] = {{0, 16}, {4, 16}, {15, 16}, {16, 32}, {17, 32}, {300, 304}};
  for (const auto& c : cases) {
    std::vector<uint8_t> plain(c.plain, 0xAB);
    Buffer out;
    ASSERT_EQ(app.Encrypt(plain.data(), c.plain, &out.p, &out.n), RESULT_OK);
    EXPECT_EQ(out.n, c.cipher) << "plaintext of " << c.plain;
  }
}

TEST(Cipher, RoundTripAndFixedIv) {
  CApp app;
  KeyFrom(app, 3);
  // With its terminating zero the message is 48 bytes, exactly three blocks, so the round trip
  // also covers a block made of padding alone.
  const uint8_t msg[] = "a message of some length, longer than one block";
  Buffer a, b, back;
  ASSERT_EQ(app.Encrypt(msg, sizeof(msg), &a.p, &a.n), RESULT_OK);
  // Would differ from the first result if Encrypt moved the stored IV on after a call.
  ASSERT_EQ(app.Encrypt(msg, sizeof(msg), &b.p, &b.n), RESULT_OK);
  EXPECT_EQ(a.Bytes(), b.Bytes()) << "equal plaintexts give equal ciphertexts";
  ASSERT_EQ(app.Decrypt(a.p, a.n, &back.p, &back.n), RESULT_OK);
  EXPECT_EQ(back.Bytes(), std::vector<uint8_t>(msg, msg + sizeof(msg)));
}

TEST(Cipher, DecryptRefusesWrongKeyAndBadLengths) {
  CApp sender, receiver;
  KeyFrom(sender, 1);
  KeyFrom(receiver, 2);
  const uint8_t msg[40] = {1, 2, 3};
  Buffer c;
  ASSERT_EQ(sender.Encrypt(msg, sizeof(msg), &c.p, &c.n), RESULT_OK);
  Buffer wrong;
  EXPECT_EQ(receiver.Decrypt(c.p, c.n, &wrong.p, &wrong.n), RESULT_INVALID_DATA);
  Buffer empty, twenty;
  EXPECT_EQ(sender.Decrypt(c.p, 0, &empty.p, &empty.n), RESULT_INVALID_DATA);
  // 20 is not a multiple of 16, yet lies within the 48 bytes of ciphertext, so only the length can
  // be the reason for the refusal.
  EXPECT_EQ(sender.Decrypt(c.p, 20, &twenty.p, &twenty.n), RESULT_INVALID_DATA);
}

TEST(Cipher, SetSharedKeySetsIvToFirstSixteenBytes) {
  CApp app;
  uint8_t key[32];
  // All 32 values differ, so an IV copied from another offset of the key would not match.
  for (int i = 0; i < 32; ++i) key[i] = uint8_t(0xA0 + i);
  app.SetSharedKey(key, 32);
  EXPECT_EQ(0, std::memcmp(app.sharedKey, key, 32));
  EXPECT_EQ(0, std::memcmp(app.iv, key, 16));
}

TEST(Transfer, NoTransportIsNotConnected) {
  CApp app;
  uint8_t b[4] = {};
  EXPECT_EQ(app.SendData(b, 4), RESULT_NOT_CONNECTED);
  EXPECT_EQ(app.lastError, RESULT_NOT_CONNECTED);
  EXPECT_EQ(app.ReceiveData(b, 4), RESULT_NOT_CONNECTED);
  EXPECT_FALSE(app.IsInterfaceSet());
  EXPECT_FALSE(app.IsConnected());
}

TEST_F(ChannelOverSocket, FrameForFourByteCommandIsTwentyBytes) {
  const uint8_t cmd[4] = {0xF1, 0, 0, 0};
  ASSERT_EQ(app.SendMessage(cmd, 4), RESULT_OK);
  auto frame = DrainSocket(phone);
  // Four bytes of length plus one cipher block of 16. The length is little-endian and counts the
  // ciphertext, hence 0x10 in the first byte.
  ASSERT_EQ(frame.size(), 20u);
  EXPECT_EQ(frame[0], 0x10);
  EXPECT_EQ(frame[1], 0);
  EXPECT_EQ(frame[2], 0);
  EXPECT_EQ(frame[3], 0);
  Buffer plain;
  ASSERT_EQ(app.Decrypt(frame.data() + 4, 16, &plain.p, &plain.n), RESULT_OK);
  EXPECT_EQ(plain.Bytes(), std::vector<uint8_t>(cmd, cmd + 4));
}

TEST_F(ChannelOverSocket, ReceiveWaitsForAllPieces) {
  std::thread peer([&] {
    const uint8_t a[4] = {1, 2, 3, 4}, b[4] = {5, 6, 7, 8};
    ::send(phone, a, 4, 0);
    // The pause makes it likely that the first read sees only four bytes, so ReceiveData has to go
    // on reading until it has eight.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::send(phone, b, 4, 0);
  });
  uint8_t got[8] = {};
  // Must not be an ASSERT: returning before the join would destroy a running thread object and
  // terminate the process.
  EXPECT_EQ(app.ReceiveData(got, 8), RESULT_OK);
  peer.join();
  const uint8_t want[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(0, std::memcmp(got, want, 8));
}

TEST_F(ChannelOverSocket, PeerClosingEarlyIsInvalidData) {
  const uint8_t three[3] = {1, 2, 3};
  ::send(phone, three, 3, 0);
  ::close(phone);
  phone = -1;
  uint8_t got[8];
  EXPECT_EQ(app.ReceiveData(got, 8), RESULT_INVALID_DATA);
  EXPECT_EQ(app.lastError, RESULT_INVALID_DATA);
}

TEST_F(ChannelOverSocket, SendToClosedPeerFailsWithoutSigpipe) {
  ::close(phone);
  phone = -1;
  std::vector<uint8_t> big(1 << 16, 1);
  // Several sends: the first may still land in the socket buffer of a dying peer.
  uint32_t rc = RESULT_OK;
  // Stops at the first failure. A SIGPIPE would by default end the whole test process here, so
  // reaching the expectations is part of the check.
  for (int i = 0; i < 4 && rc == RESULT_OK; ++i) rc = app.SendData(big.data(), uint32_t(big.size()));
  EXPECT_EQ(rc, RESULT_INVALID_DATA);
  EXPECT_EQ(app.lastError, RESULT_INVALID_DATA);
}

TEST_F(ChannelOverSocket, ReceiveMessageRefusesLengthsThatAreNotBlocks) {
  const struct {
    uint32_t length;
  } cases[] = {{0}, {4}, {20}};
  for (const auto& c : cases) {
    const uint8_t len[4] = {uint8_t(c.length), 0, 0, 0};
    ::send(phone, len, 4, 0);
    std::vector<uint8_t> plain;
    // Only the length is sent and the peer stays open, so the refusal has to come before any wait
    // for a payload. The next case uses the same connection, which must therefore survive a
    // refusal.
    EXPECT_EQ(app.ReceiveMessage(CApp::FrameRule::CipherBlocks, plain), RESULT_INVALID_DATA)
        << "length " << c.length;
  }
}

TEST_F(ChannelOverSocket, CloseTwiceIsHarmless) {
  transport->Close();
  transport->Close();
  EXPECT_FALSE(app.IsConnected());
  uint8_t b[4] = {};
  EXPECT_EQ(transport->Send(b, 4), RESULT_NOT_CONNECTED);
  EXPECT_EQ(transport->Receive(b, 4), RESULT_NOT_CONNECTED);
}
