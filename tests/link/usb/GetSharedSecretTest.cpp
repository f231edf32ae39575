// SPDX-License-Identifier: LGPL-2.1-or-later
// The hello as the transport reads it from its socket: variants of the coordinates, broken
// messages, and what reaches deviceInfo.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "CApp.h"
#include "CUsbInterface.h"
#include "ResultCodes.h"
#include "UsbTestSupport.h"

using namespace tolvane;
using namespace usbtest;

namespace {

// Runs GetSharedSecret on prepared bytes waiting in a socket pair and gathers everything it
// reports in an Outcome. A test builds a hello with HelloPayload and Frame, changes or cuts it,
// and passes it to ReadHello. The PC's key file has to be installed in the same TempHome
// beforehand, since GetSharedSecret needs it before it reads the socket. Successful keys are
// compared with PhoneSideKey, the same secret computed from the phone's side.
struct Outcome {
  uint32_t rc = 0;
  uint32_t version = 0;
  std::string key;  // hex, "" when untouched
  std::string deviceInfo;
  bool terminated = false;
};

// Hands `bytes` to a transport's socket (then ends the stream) and runs GetSharedSecret.
Outcome ReadHello(const TempHome& home, const Bytes& bytes) {
  ScriptAdb adb(home, "exit 0\n");  // Destroy runs "adb kill-server"
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ::send(fds[1], bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fds[1], SHUT_WR);
  CApp app;
  auto* usb = new CUsbInterface(&app, 0);
  // The transport takes over this end, so only fds[1] is closed here. The writing side is already
  // shut down, which makes a short message end in end-of-stream instead of a wait.
  usb->connSocket = fds[0];
  char info[260];
  std::memset(info, 0, sizeof(info));
  uint8_t key[32];
  // A filler that shows whether the key was written: 32 bytes of 0xAA read as 64 times the digit
  // a, which is reported as an empty key.
  std::memset(key, 0xAA, sizeof(key));
  uint32_t keyLength = sizeof(key);
  Outcome o;
  o.rc = usb->GetSharedSecret(info, &o.version, key, &keyLength);
  const std::string untouched(64, 'a');
  o.key = Hex(key, 32) == untouched ? "" : Hex(key, 32);
  o.deviceInfo = info;
  o.terminated = std::memchr(info, 0, sizeof(info)) != nullptr;
  usb->Destroy();
  ::close(fds[1]);
  return o;
}

// A zero byte in front leaves a big-endian number unchanged while widening it from 32 to 33 bytes.
Bytes WithZero(const Bytes& b) {
  Bytes out{0};
  out.insert(out.end(), b.begin(), b.end());
  return out;
}
// Drops the first byte, which keeps the value only if that byte is zero.
Bytes Tail(const Bytes& b) { return Bytes(b.begin() + 1, b.end()); }

}  // namespace

TEST(GetSharedSecret, CoordinateWidthsGiveTheSameKey) {
  TempHome home;
  const EcKey pc = InstallPcKey(home);
  const EcKey any = EcKey::Generate();
  // Only about one random coordinate in 256 starts with a zero byte, so the 31-byte rows need keys
  // made for the purpose.
  const EcKey zeroX = EcKey::WithLeadingZero(true), zeroY = EcKey::WithLeadingZero(false);
  struct Case {
    const char* what;
    const EcKey& phone;
    Bytes x, y;
  } cases[] = {
      {"32/32", any, any.x, any.y},
      {"x with a leading zero byte (33)", any, WithZero(any.x), any.y},
      {"both 33", any, WithZero(any.x), WithZero(any.y)},
      {"x in 31 bytes", zeroX, Tail(zeroX.x), zeroX.y},
      {"y in 31 bytes", zeroY, zeroY.x, Tail(zeroY.y)},
  };
  for (const Case& c : cases) {
    const Outcome o = ReadHello(home, Frame(HelloPayload(43, "Google Pixel 7", c.x, c.y)));
    EXPECT_EQ(o.rc, RESULT_OK) << c.what;
    EXPECT_EQ(o.version, 43u) << c.what;
    // The width is a matter of encoding only, so the expected key depends on the phone's key pair
    // and never on the row's x and y.
    EXPECT_EQ(o.key, Hex(PhoneSideKey(c.phone, pc))) << c.what;
    EXPECT_EQ(o.deviceInfo, "Google Pixel 7") << c.what;
  }
}

TEST(GetSharedSecret, BrokenHellosFailWithoutAKey) {
  TempHome home;
  InstallPcKey(home);
  const EcKey phone = EcKey::Generate();
  const Bytes good = HelloPayload(43, "samsung SM-A515F", phone.x, phone.y);
  Bytes offCurve = phone.y;
  // For a given x only two values of y lie on the curve, so changing the lowest bit of y takes the
  // point off it.
  offCurve[31] ^= 1;
  Bytes cutShort = Frame(good);
  // The length field still promises the full payload, so the stream ends ten bytes early.
  cutShort.resize(cutShort.size() - 10);
  Bytes lengthOnly;
  PutU32(lengthOnly, uint32_t(good.size()));
  Bytes oversized;
  PutU32(oversized, 0x7FFFFFFF);
  // RESULT_FAIL is for a hello that can be read in full but carries an unusable point; the others
  // cannot be read as a complete hello. In the last row the length matches the bytes sent, but the
  // fields inside need one byte more.
  struct Case {
    const char* what;
    Bytes bytes;
    uint32_t expected;
  } cases[] = {
      {"point off the curve", Frame(HelloPayload(43, "x", phone.x, offCurve)), RESULT_FAIL},
      {"empty hello (length 0)", Frame({}), RESULT_INVALID_DATA},
      {"nothing at all (app not open)", {}, RESULT_INVALID_DATA},
      {"length field cut", {5, 0}, RESULT_INVALID_DATA},
      {"payload cut short", cutShort, RESULT_INVALID_DATA},
      {"length without payload", lengthOnly, RESULT_INVALID_DATA},
      {"length beyond any hello", oversized, RESULT_INVALID_DATA},
      {"fields beyond the length", Frame(Bytes(good.begin(), good.end() - 1)), RESULT_INVALID_DATA},
  };
  for (const Case& c : cases) {
    const Outcome o = ReadHello(home, c.bytes);
    EXPECT_EQ(o.rc, c.expected) << c.what;
    // The caller's buffer must still hold the filler, so nothing may be written to it before the
    // hello has passed.
    EXPECT_EQ(o.key, "") << c.what << ": no key";
  }
}

TEST(GetSharedSecret, DescriptionArrivesUnchangedAndTerminated) {
  TempHome home;
  InstallPcKey(home);
  const EcKey phone = EcKey::Generate();
  const std::string accented = "HUAWEI ÑANDÚ-L29";
  // The 260-byte buffer holds 259 characters and the terminating zero. Sending 262 therefore keeps
  // the first 259 and still succeeds.
  const std::string longest(259, 'M');
  struct Case {
    std::string sent, expected;
  } cases[] = {{accented, accented}, {longest, longest}, {longest + "XYZ", longest}, {"", ""}};
  for (const Case& c : cases) {
    const Outcome o = ReadHello(home, Frame(HelloPayload(42, c.sent, phone.x, phone.y)));
    EXPECT_EQ(o.rc, RESULT_OK);
    EXPECT_EQ(o.version, 42u) << "the version is judged by Connect";
    EXPECT_EQ(o.deviceInfo, c.expected);
    EXPECT_TRUE(o.terminated);
  }
}

TEST(GetSharedSecret, KeyFileProblemEndsBeforeReading) {
  TempHome home;  // no key file
  const EcKey phone = EcKey::Generate();
  // The hello itself is complete and valid, which leaves the absent key file as the only cause of
  // the failure.
  const Outcome o = ReadHello(home, Frame(HelloPayload(43, "x", phone.x, phone.y)));
  EXPECT_EQ(o.rc, RESULT_KEYFILE_MISSING);
  EXPECT_EQ(o.key, "");
}
