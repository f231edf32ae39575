// SPDX-License-Identifier: LGPL-2.1-or-later
// The phone reads the pairing code off the screen, as it would with its camera: the QR code
// is shown in a window and the phone decodes screenshots until it finds it.
#include <gtest/gtest.h>

#include "WifiPc.h"

using namespace simtest;

TEST(QrScreenTest, PairsFromTheCodeOnTheScreen) {
  WifiPc pc;
  ASSERT_TRUE(pc.Pair(CardsDir() + "/card2.profile", {}, CodeSource::Screen));
  EXPECT_EQ(ReadLe32(pc.announcement, 4), 43u);
  EXPECT_EQ(ReadLe32(pc.Ask(Le32(0xF1)), 4), 2u);
  EXPECT_TRUE(pc.Tell(Le32(0xF8)));
  EXPECT_EQ(pc.sim->Wait(), 0);
}
