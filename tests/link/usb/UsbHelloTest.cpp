// SPDX-License-Identifier: LGPL-2.1-or-later
// Parsing the phone's hello: fields that must fit the payload, coordinate widths and the
// description cut.
#include <gtest/gtest.h>

#include "ResultCodes.h"
#include "UsbHello.h"
#include "UsbTestSupport.h"

using namespace tolvane;
using namespace usbtest;

TEST(UsbHello, FieldsMustFitThePayload) {
  const Bytes x(32, 0x11), y(32, 0x22);
  const Bytes good = HelloPayload(43, "samsung SM-A515F", x, y);
  UsbHello hello;
  ASSERT_EQ(ParseUsbHello(good.data(), good.size(), hello), RESULT_OK);
  EXPECT_EQ(hello.peerVersion, 43u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(hello.description), hello.descriptionLength),
            "samsung SM-A515F");
  EXPECT_EQ(Hex(hello.x, 32), Hex(x));
  EXPECT_EQ(Hex(hello.y, 32), Hex(y));

  // Every cut short of the whole message fails; trailing bytes after y are ignored.
  for (size_t n = 0; n < good.size(); ++n)
    EXPECT_EQ(ParseUsbHello(good.data(), n, hello), RESULT_INVALID_DATA) << "cut at " << n;
  Bytes longer = good;
  longer.push_back(0);
  EXPECT_EQ(ParseUsbHello(longer.data(), longer.size(), hello), RESULT_OK);

  // Lengths that point past the end, including ones that would wrap an offset.
  Bytes hugeDescription = good;
  hugeDescription[4] = hugeDescription[5] = hugeDescription[6] = hugeDescription[7] = 0xFF;
  EXPECT_EQ(ParseUsbHello(hugeDescription.data(), hugeDescription.size(), hello),
            RESULT_INVALID_DATA);
  Bytes hugeY = good;
  hugeY[good.size() - 33] = 0x21;  // yLength 33 with only 32 bytes left
  EXPECT_EQ(ParseUsbHello(hugeY.data(), hugeY.size(), hello), RESULT_INVALID_DATA);
}

TEST(UsbHello, CoordinatesAreBroughtTo32BytesKeepingTheirValue) {
  Bytes x32(32, 0x33);
  x32[0] = 0;
  const Bytes x31(x32.begin() + 1, x32.end());
  Bytes x33 = x32;
  x33.insert(x33.begin(), 0);
  Bytes x33NonZero = x32;
  x33NonZero.insert(x33NonZero.begin(), 1);
  const Bytes y(32, 0x44);
  struct Case {
    const char* what;
    Bytes x;
    uint32_t expected;
  } cases[] = {
      {"32 bytes", x32, RESULT_OK},
      {"31 bytes", x31, RESULT_OK},
      {"33 bytes, leading zero", x33, RESULT_OK},
      {"33 bytes, leading non-zero", x33NonZero, RESULT_INVALID_DATA},
  };
  for (const Case& c : cases) {
    const Bytes p = HelloPayload(43, "", c.x, y);
    UsbHello hello;
    ASSERT_EQ(ParseUsbHello(p.data(), p.size(), hello), c.expected) << c.what;
    if (c.expected == RESULT_OK) {
      EXPECT_EQ(Hex(hello.x, 32), Hex(x32)) << c.what;
    }
  }
}

TEST(UsbHello, LongDescriptionIsCutAt259BytesOnACharacterBoundary) {
  const Bytes x(32, 1), y(32, 2);
  struct Case {
    std::string description;
    size_t kept;
  } cases[] = {
      {std::string(259, 'a'), 259},
      {std::string(300, 'a'), 259},
      // "É" is two bytes; the 259th byte would be its first half.
      {std::string(258, 'a') + "\xC3\x89" + "zz", 258},
      {std::string(257, 'a') + "\xC3\x89" + "zz", 259},
  };
  for (const Case& c : cases) {
    const Bytes p = HelloPayload(43, c.description, x, y);
    UsbHello hello;
    ASSERT_EQ(ParseUsbHello(p.data(), p.size(), hello), RESULT_OK);
    EXPECT_EQ(hello.descriptionLength, c.kept) << c.description.size();
  }
}
