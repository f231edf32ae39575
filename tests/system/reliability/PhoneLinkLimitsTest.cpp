// SPDX-License-Identifier: LGPL-2.1-or-later
// The service's reading of the phone's frames where the phone announces more than any
// message could hold: refused at the length, before anything is allocated or read for it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "ByteWriter.h"
#include "CApp.h"
#include "ResultCodes.h"
#include "SocketPairTransport.h"

namespace {

TEST(PhoneLinkLimits, HugeFrameLengthsAreRefusedUnread) {
  for (const uint32_t length : {uint32_t(0x7FFFFFF0), uint32_t(0xFFFFFFF0), uint32_t((1u << 20) + 16)}) {
    for (const auto rule : {CApp::FrameRule::CipherBlocks, CApp::FrameRule::AsItComes}) {
      SCOPED_TRACE(length);
      CApp app;
      int phone = -1;
      app.pInterface = SocketPairTransport::Create(phone);
      ASSERT_NE(app.pInterface, nullptr);
      tolvane::ByteWriter link;
      link.U32LE(length);
      for (int i = 0; i < 16; ++i) link.U8(uint8_t(0xA0 + i));
      ASSERT_EQ(::write(phone, link.Data().data(), link.Size()), ssize_t(link.Size()));
      ::shutdown(phone, SHUT_WR);

      std::vector<uint8_t> plain;
      EXPECT_EQ(app.ReceiveMessage(rule, plain), tolvane::RESULT_INVALID_DATA);
      EXPECT_TRUE(plain.empty());
      // What followed the length is still on the link: nothing was read for the frame.
      uint8_t rest[16] = {};
      EXPECT_EQ(app.ReceiveData(rest, sizeof(rest)), tolvane::RESULT_OK);
      EXPECT_EQ(rest[0], 0xA0);
      ::close(phone);
    }
  }
}

}  // namespace
