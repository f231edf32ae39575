// SPDX-License-Identifier: LGPL-2.1-or-later
// Loading card profiles: the test cards as made by the script, a profile that sets every
// key, and broken profiles that must be refused with the line that is wrong.
#include <gtest/gtest.h>

#include "CardProfile.h"
#include "SimTestSupport.h"

using namespace phonesim;
using namespace simtest;

namespace {

// Right for ASCII only: each character becomes its own value and a zero byte, low byte first. A
// letter such as Ñ takes two bytes in UTF-8 and would come out as two units, which is why the test
// with that letter spells out its bytes.
Bytes Utf16(const std::string& ascii) {
  Bytes out;
  for (char c : ascii) out.insert(out.end(), {uint8_t(c), 0});
  return out;
}

}  // namespace

TEST(CardProfileTest, TestCardsLoadInOrderWithTypesNamesAndDefaults) {
  const std::string cards = CardsDir();
  ASSERT_FALSE(cards.empty());
  CardProfile card;
  std::string error;
  ASSERT_TRUE(LoadCardProfile(cards + "/card3.profile", card, error)) << error;
  EXPECT_EQ(card.pin, "1234");
  EXPECT_EQ(card.tries, 3u);
  EXPECT_EQ(card.status, 0u);
  EXPECT_EQ(card.absent, 0u);
  EXPECT_TRUE(card.confirm);
  EXPECT_EQ(card.version, 43u);
  EXPECT_EQ(card.description, "samsung SM-A515F");
  ASSERT_EQ(card.records.size(), 4u);
  const struct {
    uint8_t type;
    const char* name;
    int bits;
  } expected[] = {{0x01, "CertAutenticacion", 2048},
                  {0xC1, "CertPrivado", 2048},
                  {0x02, "CertFirmaDigital", 2048},
                  {0x03, "CertCifrado", 3072}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(card.records[i].type, expected[i].type);
    EXPECT_EQ(card.records[i].name, expected[i].name);
    EXPECT_EQ(card.records[i].nameUtf16, Utf16(expected[i].name));
    const std::string der = ReadFile(cards + "/" + expected[i].name + ".crt.der");
    EXPECT_EQ(card.records[i].certDer, Bytes(der.begin(), der.end()));
    EXPECT_EQ(EVP_PKEY_get_bits(card.records[i].key.get()), expected[i].bits);
  }

  ASSERT_TRUE(LoadCardProfile(cards + "/card1024.profile", card, error)) << error;
  ASSERT_EQ(card.records.size(), 1u);
  EXPECT_EQ(card.records[0].name, "CertAutenticacion");
  EXPECT_EQ(EVP_PKEY_get_bits(card.records[0].key.get()), 1024);
}

TEST(CardProfileTest, EverySettingIsRead) {
  const std::string cards = CardsDir();
  TempFolder dir;
  const std::string path = dir.File("custom.profile");
  WriteFile(path,
            "# a card with everything set\n"
            "  pin = 0000   # spaces around are trimmed\n"
            "tries=0\n"
            "status=0x80090355\n"
            "absent=2\n"
            "confirm=0\n"
            "version=42\n"
            "description=Xiaomi Redmi#9 Ñ\n"
            "\n"
            "cert=193, Nombre Ñ, " + cards + "/CertPrivado.crt.der, " + cards + "/CertPrivado.key.pem\n");
  CardProfile card;
  std::string error;
  ASSERT_TRUE(LoadCardProfile(path, card, error)) << error;
  EXPECT_EQ(card.pin, "0000");
  EXPECT_EQ(card.tries, 0u);
  EXPECT_EQ(card.status, 0x80090355u);
  EXPECT_EQ(card.absent, 2u);
  EXPECT_FALSE(card.confirm);
  EXPECT_EQ(card.version, 42u);
  EXPECT_EQ(card.description, "Xiaomi Redmi#9 Ñ");  // '#' inside a word is no comment
  ASSERT_EQ(card.records.size(), 1u);
  EXPECT_EQ(card.records[0].type, 0xC1);
  // "Nombre Ñ" in UTF-16LE: the Ñ is one unit 0x00D1.
  const Bytes name = {'N', 0, 'o', 0, 'm', 0, 'b', 0, 'r', 0, 'e', 0, ' ', 0, 0xD1, 0};
  EXPECT_EQ(card.records[0].nameUtf16, name);
}

TEST(CardProfileTest, BrokenProfilesAreRefusedWithTheirLine) {
  const std::string c = CardsDir();
  const std::string good = "cert=1,A," + c + "/CertAutenticacion.crt.der," + c + "/CertAutenticacion.key.pem\n";
  const struct {
    const char* what;
    std::string text;
    const char* mention;
  } cases[] = {
      {"unknown key", "pin=1\ncolour=blue\n", ":2:"},
      {"no equals sign", "pin 1234\n", ":1:"},
      {"negative tries", "tries=-1\n", "tries"},
      {"tries too large", "tries=4294967296\n", "tries"},
      {"confirm not 0 or 1", "confirm=2\n", "confirm"},
      {"number with trailing text", "absent=2x\n", "absent"},
      {"cert with three fields", "cert=1,A,x.der\n", "type,name"},
      {"type above a byte", "cert=0x100,A," + c + "/CertAutenticacion.crt.der," + c + "/CertAutenticacion.key.pem\n", "byte"},
      {"empty name", "cert=1,," + c + "/CertAutenticacion.crt.der," + c + "/CertAutenticacion.key.pem\n", "name"},
      {"missing certificate file", "cert=1,A,nothere.der," + c + "/CertAutenticacion.key.pem\n", "nothere.der"},
      {"PEM where DER belongs", "cert=1,A," + c + "/CertAutenticacion.crt.pem," + c + "/CertAutenticacion.key.pem\n", "DER"},
      {"key of another certificate", good + "cert=2,B," + c + "/CertFirmaDigital.crt.der," + c + "/CertAutenticacion.key.pem\n", ":2:"},
      {"certificate as key", "cert=1,A," + c + "/CertAutenticacion.crt.der," + c + "/CertAutenticacion.crt.pem\n", "private key"},
  };
  TempFolder dir;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string path = dir.File("broken.profile");
    WriteFile(path, k.text);
    CardProfile card;
    std::string error;
    EXPECT_FALSE(LoadCardProfile(path, card, error));
    EXPECT_NE(error.find(k.mention), std::string::npos) << error;
  }
  CardProfile card;
  std::string error;
  EXPECT_FALSE(LoadCardProfile(dir.File("absent.profile"), card, error));
}
