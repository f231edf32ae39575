// SPDX-License-Identifier: LGPL-2.1-or-later
// The PIN cache: a page of its own, left out of core dumps, wiped when cleared or released.
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "RuvoPKCS11_PinCache.h"

namespace {

// The VmFlags line of the mapping that holds `address`, from /proc/self/smaps.
std::string MappingFlags(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<uintptr_t>(address);
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    uintptr_t from = 0, to = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> from >> dash >> to && dash == '-' && line.find(':') > line.find(' ')) {
      inside = from <= at && at < to;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) return line;
  }
  return "";
}

const uint8_t kPin[] = {'7', '3', '9', '1', '5', '8', '2', '4'};

}  // namespace

TEST(Pkcs11PinCache, KeptOnAPageCoreDumpsLeaveOutAndWipedOnClearAndRelease) {
  PinCache cache;
  EXPECT_TRUE(cache.Empty());
  EXPECT_EQ(cache.Data(), nullptr);
  ASSERT_TRUE(cache.Store(kPin, sizeof(kPin)));
  ASSERT_NE(cache.Data(), nullptr);
  EXPECT_EQ(std::string(cache.Data(), cache.Data() + cache.Length()), "73915824");
  const std::string flags = MappingFlags(cache.Data());
  ASSERT_FALSE(flags.empty());
  EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;
  const uint64_t first = cache.Generation();

  cache.Clear();
  EXPECT_TRUE(cache.Wiped());
  ASSERT_TRUE(cache.Store(kPin, 4));
  EXPECT_GT(cache.Generation(), first) << "every login is told apart";

  // Too long for the cache: refused, and nothing of the earlier PIN is left.
  uint8_t longPin[PinCache::kCapacity + 1] = {};
  EXPECT_FALSE(cache.Store(longPin, sizeof(longPin)));
  EXPECT_TRUE(cache.Wiped());
  EXPECT_TRUE(cache.Store(longPin, PinCache::kCapacity));

  // A moved cache takes the page along; the old one holds nothing.
  ASSERT_TRUE(cache.Store(kPin, sizeof(kPin)));
  const uint8_t* page = cache.Data();
  PinCache moved(std::move(cache));
  EXPECT_EQ(moved.Data(), page);
  EXPECT_EQ(cache.Data(), nullptr);
  EXPECT_TRUE(cache.Empty());
}
