// SPDX-License-Identifier: LGPL-2.1-or-later
// What the PC takes as the phone's announcement: a frame under the pairing key whose every
// field is what a phone sends. Random frames pass the padding check one time in 256; the
// fields must turn those away too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "CApp.h"
#include "ResultCodes.h"
#include "WifiAnnouncement.h"
#include "WifiPhone.h"

using namespace tolvane;

namespace {

// Checks the verdict ReadWifiAnnouncement gives on frames whose outcome is known. One test
// encrypts a table of good and bad field values and also looks at what reached the description
// buffer; the other feeds in random bytes and expects none to be taken. Both give the CApp this
// key through SetSharedKey before the first frame.
const uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// The ciphertext of `plain` (the frame without its length word).
std::vector<uint8_t> Ciphertext(const std::vector<uint8_t>& plain) {
  // Frame puts a four-byte length word before the ciphertext, and ReadWifiAnnouncement is given
  // the ciphertext alone.
  const std::vector<uint8_t> frame = wifitest::Frame(kKey, plain);
  return std::vector<uint8_t>(frame.begin() + 4, frame.end());
}

std::vector<uint8_t> WithDescription(uint32_t address, uint32_t version, const std::string& d) {
  return wifitest::Announcement(address, version, d);
}

}  // namespace

TEST(AnnouncementFields, EveryFieldMustBeWhatAPhoneSends) {
  constexpr uint32_t kLan = 0xC0A80114;  // 192.168.1.20
  // Rows with a NUL pass an explicit length of 8, because a bare literal would end at the NUL and
  // leave an acceptable "Pixel". Some UTF-8 rows sit just past a limit: F4 90 80 80 would be
  // U+110000, ED A0 80 would be U+D800. Version 42 at address 0 fixes the precedence: the bad
  // address decides, not the version.
  const struct {
    const char* what;
    std::vector<uint8_t> plain;
    uint32_t result;
  } cases[] = {
      {"a phone on the LAN", WithDescription(kLan, 43, "samsung SM-A515F"), RESULT_OK},
      {"the loopback address", WithDescription(0x7F000001, 43, "Google Pixel 7"), RESULT_OK},
      {"no description", WithDescription(kLan, 43, ""), RESULT_OK},
      {"a description in UTF-8", WithDescription(kLan, 43, "Xiaomi Redmi Note 8 Pro \xC3\xB1 \xE2\x82\xAC \xF0\x9F\x93\xB1"), RESULT_OK},
      {"an old version", WithDescription(kLan, 42, "Xiaomi Redmi 9"), RESULT_VERSION_MISMATCH},
      {"address 0.x.x.x", WithDescription(0x00000005, 43, "x"), RESULT_INVALID_DATA},
      {"a multicast address", WithDescription(0xE0000001, 43, "x"), RESULT_INVALID_DATA},
      {"a reserved address", WithDescription(0xF0000001, 43, "x"), RESULT_INVALID_DATA},
      {"the broadcast address", WithDescription(0xFFFFFFFF, 43, "x"), RESULT_INVALID_DATA},
      {"an old version at a bad address is not the phone either", WithDescription(0, 42, "x"), RESULT_INVALID_DATA},
      {"a terminator inside the description", WithDescription(kLan, 43, std::string("Pixel\0 7", 8)), RESULT_INVALID_DATA},
      {"a terminator at its end", WithDescription(kLan, 43, std::string("Pixel 7\0", 8)), RESULT_INVALID_DATA},
      {"a line break", WithDescription(kLan, 43, "Pixel\n7"), RESULT_INVALID_DATA},
      {"DEL", WithDescription(kLan, 43, "Pixel\x7F"), RESULT_INVALID_DATA},
      {"a byte that is never UTF-8", WithDescription(kLan, 43, "Pixel \xFF"), RESULT_INVALID_DATA},
      {"a stray continuation byte", WithDescription(kLan, 43, "\x80Pixel"), RESULT_INVALID_DATA},
      {"an overlong form", WithDescription(kLan, 43, "\xC0\xAF"), RESULT_INVALID_DATA},
      {"an overlong three-byte form", WithDescription(kLan, 43, "\xE0\x80\xAF"), RESULT_INVALID_DATA},
      {"a surrogate", WithDescription(kLan, 43, "\xED\xA0\x80"), RESULT_INVALID_DATA},
      {"beyond U+10FFFF", WithDescription(kLan, 43, "\xF4\x90\x80\x80"), RESULT_INVALID_DATA},
      {"a character cut short", WithDescription(kLan, 43, "Pixel \xE2\x82"), RESULT_INVALID_DATA},
      {"shorter than address and version", {1, 2, 3, 4, 5, 6, 7}, RESULT_INVALID_DATA},
  };
  CApp app;
  app.SetSharedKey(kKey, 32);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    char info[260];
    // The fill holds no zero byte, so even an empty description written for a refused frame would
    // change info[0], and an accepted one must bring its own terminator.
    std::memset(info, 0x55, sizeof(info));
    uint32_t address = 0;
    EXPECT_EQ(ReadWifiAnnouncement(app, Ciphertext(c.plain), info, address), c.result);
    if (c.result == RESULT_INVALID_DATA) {
      EXPECT_EQ(info[0], 0x55) << "nothing of a refused frame reaches the description";
    } else {
      // Address and version take four bytes each, so the description starts at byte 8. A version
      // mismatch also lands here: its description must still be delivered.
      EXPECT_EQ(std::string(info), std::string(c.plain.begin() + 8, c.plain.end()));
    }
  }
}

TEST(AnnouncementFields, RandomFramesThatPassThePaddingAreStillNoAnnouncement) {
  CApp app;
  app.SetSharedKey(kKey, 32);
  std::mt19937 random(20270104);  // fixed: the same frames on every run
  size_t decrypted = 0, taken = 0;
  for (int i = 0; i < 40000; ++i) {
    // What a stranger sends: {16} then 16 random bytes, sometimes 32.
    std::vector<uint8_t> frame(i % 8 == 0 ? 32 : 16);
    for (uint8_t& b : frame) b = uint8_t(random());
    uint8_t* plain = nullptr;
    uint32_t plainLen = 0;
    if (app.Decrypt(frame.data(), uint32_t(frame.size()), &plain, &plainLen) == RESULT_OK) ++decrypted;
    std::free(plain);
    uint32_t address = 0;
    char info[260] = {};
    // A version mismatch counts as taken too, since that verdict also hands over a description.
    if (ReadWifiAnnouncement(app, frame, info, address) != RESULT_INVALID_DATA) ++taken;
  }
  // 40000 / 256 is about 156, so 50 leaves wide room for chance. Without this floor, a zero below
  // could merely mean that no frame decrypted.
  EXPECT_GT(decrypted, 50u) << "about one frame in 256 passes the padding check";
  EXPECT_EQ(taken, 0u) << "of " << decrypted << " frames that decrypted";
}
