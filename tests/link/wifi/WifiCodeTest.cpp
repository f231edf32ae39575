// SPDX-License-Identifier: LGPL-2.1-or-later
// The WiFi transport's Init: address, bound port, pairing code, key and QR symbol.
#include <arpa/inet.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "CApp.h"
#include "CommandOutput.h"
#include "CWifiInterface.h"
#include "QrRaster.h"
#include "ResultCodes.h"
#include "UniqueFd.h"
#include "WifiPairing.h"
#include "WifiPhone.h"

using namespace tolvane;
using wifitest::DecodePairingCode;
using wifitest::Pairing;

namespace {

// Starts the transport on the machine's LAN address and compares its own state (socket, port, key,
// QR text and raster) with what DecodePairingCode reads back from the text. The tests cover a
// first Init, a repeated one, a saved port that is free or taken, and a round trip of the picture
// through an external QR reader. Each skips without a LAN address. Key returns a copy, so a key
// taken before a second Init can still be compared after it.
std::vector<uint8_t> Key(const CApp& app) { return {app.sharedKey, app.sharedKey + 32}; }

TEST(WifiCode, TextAddressPortAndKey) {
  SKIP_WITHOUT_LAN_ADDRESS();
  Pairing p;
  ASSERT_TRUE(p.Start(0));
  const std::string& text = p.transport->qrText;
  EXPECT_EQ(text.size(), 32u);
  EXPECT_EQ(text.rfind("HA", 0), 0u) << text;
  EXPECT_EQ(text.find_first_of("=\n"), std::string::npos) << text;

  EXPECT_EQ(p.code.marker, 28);
  in_addr expected{};
  ASSERT_EQ(inet_pton(AF_INET, wifitest::FirstNonLoopbackIPv4().c_str(), &expected), 1);
  EXPECT_EQ(std::memcmp(p.code.address, &expected, 4), 0) << "network order";
  EXPECT_EQ(std::memcmp(p.transport->localAddress, &expected, 4), 0);
  EXPECT_NE(p.transport->GetPort(), 0) << "port 0 lets the system choose";
  EXPECT_EQ(p.code.port, p.transport->GetPort());
  // 0 stands for no socket here; a start that fails must leave it at 0, as the saved-port test
  // checks.
  EXPECT_NE(p.transport->listenSocket.load(), 0);
  EXPECT_FALSE(p.transport->IsConnected());

  EXPECT_EQ(Key(p.app), std::vector<uint8_t>(p.code.key, p.code.key + 32))
      << "the key is SHA-256 of the code's random bytes";
  // The IV is the first 16 of the key's 32 bytes, so it changes along with the key.
  EXPECT_EQ(std::memcmp(p.app.iv, p.code.key, 16), 0);

  // 32 characters, 8-bit mode, level H: version 4.
  EXPECT_EQ(p.transport->qrModules, 33u);
  // 48 is 4 x 4 pixels of 3 bytes for one module. Version 4 has 17 + 4 * 4 = 33 modules a side, so
  // the raster is 132 x 132 pixels, 52272 bytes.
  EXPECT_EQ(p.transport->qrRaster.size(), 48u * 33 * 33);
}

TEST(WifiCode, EachInitDrawsANewCodeAndKey) {
  SKIP_WITHOUT_LAN_ADDRESS();
  Pairing p;
  ASSERT_TRUE(p.Start(0));
  // A copy, not a reference as in the test above: the second Init replaces the transport's text.
  const std::string firstText = p.transport->qrText;
  const auto firstKey = Key(p.app);
  const uint16_t firstPort = p.transport->GetPort();
  ASSERT_EQ(p.transport->Init(), RESULT_OK);
  const auto second = DecodePairingCode(p.transport->qrText);
  ASSERT_TRUE(second.valid);
  EXPECT_NE(p.transport->qrText, firstText);
  EXPECT_NE(Key(p.app), firstKey);
  EXPECT_EQ(Key(p.app), std::vector<uint8_t>(second.key, second.key + 32));
  // Port 0 was asked for only at the start; a repeated Init keeps the port the system chose then.
  EXPECT_EQ(second.port, firstPort) << "the socket of the first Init made way for the second";
}

// A port that is free now on the transport's address.
uint16_t FreePort(const uint8_t address[4]) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  // The zeroed sin_port makes bind pick a free port, which getsockname then reads back. The
  // descriptor closes on return, which frees the port for the caller. A failure gives 0, also when
  // socket itself failed, since bind then fails on the bad descriptor.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  std::memcpy(&a.sin_addr, address, 4);
  socklen_t len = sizeof(a);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return 0;
  return ntohs(a.sin_port);
}

TEST(WifiCode, SavedPortIsCarriedOrReportedInUse) {
  SKIP_WITHOUT_LAN_ADDRESS();
  in_addr lan{};
  ASSERT_EQ(inet_pton(AF_INET, wifitest::FirstNonLoopbackIPv4().c_str(), &lan), 1);
  const uint16_t saved = FreePort(reinterpret_cast<uint8_t*>(&lan));
  ASSERT_NE(saved, 0);
  {
    // p must stay alive while busy starts, or the port would be free again.
    Pairing p;
    ASSERT_TRUE(p.Start(saved));
    EXPECT_EQ(p.transport->GetPort(), saved);
    EXPECT_EQ(p.code.port, saved);
    // While that transport holds the port, a second one cannot have it.
    Pairing busy;
    EXPECT_FALSE(busy.Start(saved));
    // The result is the plain errno value, not one of the RESULT_ codes.
    EXPECT_EQ(busy.initResult, uint32_t(EADDRINUSE));
    EXPECT_EQ(busy.transport->listenSocket.load(), 0);
    EXPECT_TRUE(busy.transport->qrText.empty()) << "no QR code without a socket";
    EXPECT_EQ(busy.transport->qrModules, 0u);
  }
}

// Writes the raster as the wizard shows it (on the window's light background) to a PNG.
bool WritePng(const std::vector<uint8_t>& raster, unsigned modules, const std::string& path) {
  // For 33 modules the side is 132 and the canvas 180 pixels. The margin of 24 is six modules
  // wide, more than the four a QR reader expects around the symbol.
  const int side = int(modules) * 4, margin = 24, canvas = side + 2 * margin;
  std::vector<uint8_t> pixels(size_t(canvas) * canvas * 3, 0xF5);
  for (int y = 0; y < side; ++y)
    std::memcpy(&pixels[(size_t(y + margin) * canvas + margin) * 3], &raster[size_t(y) * side * 3],
                size_t(side) * 3);
  // The pixbuf borrows the pixels without copying them, so the vector must outlive it.
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, FALSE, 8, canvas,
                                           canvas, canvas * 3, nullptr, nullptr);
  if (pb == nullptr) return false;
  const gboolean ok = gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
  return ok;
}

std::string RunAndRead(const std::string& command) {
  return testsupport::FirstLineOf(testsupport::RunCommand(command));
}

TEST(WifiCode, RasterDecodesToTheSameText) {
  SKIP_WITHOUT_LAN_ADDRESS();
  if (std::system("command -v zbarimg >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
  Pairing p;
  ASSERT_TRUE(p.Start(0));
  ASSERT_EQ(p.transport->qrModules, 33u);
  // mkdtemp writes the final name into this array, so it cannot be a string literal.
  char dir[] = "/tmp/tolvane-qr.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string png = std::string(dir) + "/code.png";
  ASSERT_TRUE(WritePng(p.transport->qrRaster, p.transport->qrModules, png));
  // With --raw the reader leaves out the symbol type before the text, so the line can be compared
  // as it is; timeout keeps a hanging reader from blocking the test.
  const std::string decoded = RunAndRead("timeout 20 zbarimg --nodbus -q --raw '" + png + "'");
  std::filesystem::remove_all(dir);
  EXPECT_EQ(decoded, p.transport->qrText);
}

}  // namespace
