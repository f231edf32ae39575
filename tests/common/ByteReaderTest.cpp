// SPDX-License-Identifier: LGPL-2.1-or-later
// The bounds-checked reader every parser of outside bytes stands on.
#include <gtest/gtest.h>

#include "ByteReader.h"
#include "ByteWriter.h"
#include "LocalLink.h"

using namespace tolvane;

// Five bytes are written: the word takes four, and the fifth is there to show that failed reads
// leave it in place for the next one.
TEST(ByteReader, StopsAtTheEndAndKeepsItsPlace) {
  ByteWriter w;
  w.U32LE(0x11223344).U8(7);
  ByteReader r(w.Data().data(), w.Size());
  uint32_t v = 0;
  ASSERT_TRUE(r.ReadU32LE(v));
  EXPECT_EQ(v, 0x11223344u);
  EXPECT_FALSE(r.ReadU32LE(v)) << "one byte left";
  EXPECT_EQ(r.Remaining(), 1u) << "a failed read does not move";
  const uint8_t* p = nullptr;
  EXPECT_FALSE(r.ReadBytes(2, p));
  EXPECT_TRUE(r.ReadBytes(1, p));
  EXPECT_EQ(*p, 7);
  // The last byte has been read, so even a skip of one must fail.
  EXPECT_FALSE(r.Skip(1));
}

TEST(ByteReader, HugeLengthsDoNotWrap) {
  const uint8_t data[8] = {};
  ByteReader r(data, sizeof(data));
  r.Skip(4);
  // From position 4, adding SIZE_MAX would wrap to 3, which looks like a place inside the 8 bytes.
  // The check has to compare with what remains instead of adding.
  EXPECT_FALSE(r.Skip(SIZE_MAX));
  EXPECT_FALSE(r.HasRoom(SIZE_MAX - 2));
}

TEST(ByteReader, MissingWordReadsAsZero) {
  const uint8_t data[6] = {0xF5, 0, 0, 0, 0xF3, 0};
  EXPECT_EQ(U32LEAtOrZero(data, 6, 0), 0xF5u);
  // Only two bytes are left at offset 4, so the result is 0 and not a partial 0xF3.
  EXPECT_EQ(U32LEAtOrZero(data, 6, 4), 0u);
  // Here the size given is 4, so offset 4 is exactly the end.
  EXPECT_EQ(U32LEAtOrZero(data, 4, 4), 0u);
}

TEST(ClientPath, OnlyTmpAndTwentyDigits) {
  const struct {
    const char* path;
    bool ok;
  } cases[] = {
      {"/tmp/00000000001234567890", true},
      {"/tmp/0000000000123456789a", false},
      {"/tmp/../etc/passwd\0\0\0\0\0\0\0", false},
      {"/var/00000000001234567890", false},
      {"/tmp/0000000000123456789", false},
  };
  for (const auto& c : cases) {
    char buf[kClientPathSize] = {};
    // strlen stops at the first zero byte, so the rest of a shorter path is the zero padding of
    // `buf`.
    std::memcpy(buf, c.path, std::min(std::strlen(c.path), sizeof(buf)));
    EXPECT_EQ(IsValidClientPath(buf, sizeof(buf)), c.ok) << c.path;
  }
  char full[kClientPathSize];
  std::memcpy(full, "/tmp/000000000012345678901", kClientPathSize);  // no terminator
  EXPECT_FALSE(IsValidClientPath(full, sizeof(full)));
}
