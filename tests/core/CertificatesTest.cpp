// SPDX-License-Identifier: LGPL-2.1-or-later
// Reading the card's certificates from the phone and rewriting them into the module's list.
// The test plays the phone on the other end of a socketpair.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ByteReader.h"
#include "CApp.h"
#include "CertAnswer.h"
#include "Cs16ToMbs.h"
#include "MessageCodes.h"
#include "ResultCodes.h"
#include "SocketIo.h"
#include "SocketPairTransport.h"
#include "WifiPhone.h"

using namespace tolvane;
using wifitest::CertAnswer;
using wifitest::FakeCert;

namespace {

struct ModuleList {
  struct Entry {
    std::string label;
    std::vector<uint8_t> cert;
  };
  uint32_t count = 0;
  std::vector<Entry> entries;
  bool wellFormed = false;
};

// Parses the module's list (host order) and checks that it fills its buffer exactly.
ModuleList ParseModuleList(const uint8_t* p, uint32_t n) {
  ModuleList list;
  ByteReader r(p, n);
  if (!r.ReadU32Host(list.count)) return list;
  for (uint32_t i = 0; i < list.count; ++i) {
    uint32_t labelLen = 0, certLen = 0;
    const uint8_t* label = nullptr;
    const uint8_t* cert = nullptr;
    if (!r.ReadU32Host(labelLen) || !r.ReadBytes(labelLen, label) || !r.ReadU32Host(certLen) ||
        !r.ReadBytes(certLen, cert))
      return list;
    list.entries.push_back({std::string(reinterpret_cast<const char*>(label), labelLen),
                            std::vector<uint8_t>(cert, cert + certLen)});
  }
  list.wellFormed = r.Remaining() == 0;
  return list;
}

class Certificates : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 32; ++i) key[i] = uint8_t(0xA0 + i);
    app.SetSharedKey(key, 32);
    transport = SocketPairTransport::Create(phone);
    ASSERT_NE(transport, nullptr);
    app.pInterface = transport;
  }
  void TearDown() override { ::close(phone); }

  // The phone's answer is queued before the PC asks; the socketpair holds it.
  void PhoneAnswers(const std::vector<uint8_t>& plain) { PhoneSendsRaw(wifitest::Frame(key, plain)); }
  void PhoneSendsRaw(const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(SendOnce(phone, bytes.data(), bytes.size()));
  }
  // The command the PC sent, decrypted.
  std::vector<uint8_t> CommandSent() { return wifitest::ReadFrame(phone, key); }

  ModuleList Exported(uint32_t expectedResult) {
    uint8_t* out = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(app.GetAvailableCertificate(&out, &n), expectedResult);
    EXPECT_EQ(n, app.certExportSize + 4);
    ModuleList list = ParseModuleList(out, n);
    std::free(out);
    return list;
  }

  uint8_t key[32];
  CApp app;
  SocketPairTransport* transport = nullptr;
  int phone = -1;
};

TEST_F(Certificates, ThreeRecordsWithAPrivateOneInTheMiddle) {
  const auto auth = FakeCert(1, 700), priv = FakeCert(2, 300), sign = FakeCert(3, 900);
  // 16 ASCII characters: the label is the same 16 bytes.
  const std::u16string authName = u"CertAutenticacio";
  PhoneAnswers(CertAnswer(0, 3)
                   .Record(0x01, authName, auth)
                   .Record(CERT_TYPE_PRIVATE, u"CertPrivado", priv)
                   .Record(0x02, u"CertFirmaDigital", sign)
                   .bytes);

  EXPECT_EQ(app.GetCertificate(), RESULT_OK);
  EXPECT_EQ(app.GetLastError(), RESULT_OK);
  EXPECT_EQ(CommandSent(), (std::vector<uint8_t>{0xF1, 0, 0, 0}));
  EXPECT_EQ(app.certCount, 3u) << "records of every type are counted";
  EXPECT_EQ(app.certExportSize, (16 + 700 + 8) + (16 + 900 + 8)) << "the 0xC1 record is not";
  ASSERT_NE(app.pCertData, nullptr);

  ModuleList list = Exported(RESULT_OK);
  ASSERT_TRUE(list.wellFormed);
  ASSERT_EQ(list.count, 2u);
  EXPECT_EQ(list.entries[0].label, "CertAutenticacio");
  EXPECT_EQ(list.entries[0].cert, auth);
  EXPECT_EQ(list.entries[1].label, "CertFirmaDigital");
  EXPECT_EQ(list.entries[1].cert, sign);
}

TEST_F(Certificates, CountZeroGivesExactlyFourZeroBytes) {
  PhoneAnswers(CertAnswer(0, 0).bytes);
  ASSERT_EQ(app.GetCertificate(), RESULT_OK);
  uint8_t* out = nullptr;
  uint32_t n = 0;
  EXPECT_EQ(app.GetAvailableCertificate(&out, &n), RESULT_OK);
  ASSERT_EQ(n, 4u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0, 0, 0, 0}));
  std::free(out);
}

// The status word decides: 0 and 0x80090353 keep the records; any other status ends the
// operation with it, keeps the answer, and leaves the counts at 0.
TEST_F(Certificates, StatusOfTheAnswer) {
  struct Case {
    uint32_t status;
    bool recordsTaken;
  };
  for (const Case c : {Case{0, true}, Case{RESULT_CERT_UNVERIFIED, true},
                       Case{RESULT_CERT_EXPIRED, false}, Case{RESULT_CERT_REVOKED, false}}) {
    SCOPED_TRACE(testing::Message() << std::hex << "status 0x" << c.status);
    PhoneAnswers(CertAnswer(c.status, 2)
                     .Record(0x01, u"CertAutenticacion", FakeCert(4, 500))
                     .Record(0x02, u"CertFirmaDigital", FakeCert(5, 600))
                     .bytes);
    EXPECT_EQ(app.GetCertificate(), c.status);
    EXPECT_EQ(app.GetLastError(), c.status);
    CommandSent();
    ASSERT_NE(app.pCertData, nullptr) << "the answer is kept whole";
    EXPECT_EQ(app.certCount, c.recordsTaken ? 2u : 0u);
    ModuleList list = Exported(c.status);  // the list answers with the last result
    EXPECT_TRUE(list.wellFormed);
    EXPECT_EQ(list.count, c.recordsTaken ? 2u : 0u);
  }
}

// Answers that do not hold what they claim: 13, and nothing of them reaches the module.
TEST_F(Certificates, MalformedAnswersAreRefused) {
  const std::vector<uint8_t> cert = FakeCert(6, 40);
  struct Case {
    const char* what;
    std::vector<uint8_t> plain;
  };
  const Case cases[] = {
      {"shorter than the status", {0, 0}},
      {"status without a whole count", {0, 0, 0, 0, 1, 0}},
      {"count 1 without records", CertAnswer(0, 1).bytes},
      {"count 2 with one record", CertAnswer(0, 2).Record(1, u"Uno", cert).bytes},
      {"only the type byte", CertAnswer(0, 1).Raw({0x01}).bytes},
      {"name length past the end", CertAnswer(0, 1).Raw({0x01}).U32(1000).Raw({'A', 0}).bytes},
      {"certificate length past the end",
       CertAnswer(0, 1).Raw({0x01}).U32(2).Raw({'A', 0}).U32(0xFFFFFFF0).Raw(cert).bytes},
      {"huge count", CertAnswer(0, 0xFFFFFFFF).Record(1, u"Uno", cert).bytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PhoneAnswers(c.plain);
    EXPECT_EQ(app.GetCertificate(), RESULT_INVALID_DATA);
    EXPECT_EQ(app.GetLastError(), RESULT_INVALID_DATA);
    CommandSent();
    EXPECT_EQ(app.certCount, 0u);
    EXPECT_EQ(app.certExportSize, 0u);
    ModuleList list = Exported(RESULT_INVALID_DATA);
    EXPECT_TRUE(list.wellFormed);
    EXPECT_EQ(list.count, 0u);
  }
}

// Frames the channel refuses before decrypting: 13 for the operation.
TEST_F(Certificates, BadFrameLengths) {
  const std::vector<std::vector<uint8_t>> frames = {
      {0, 0, 0, 0}, {20, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}};
  for (const auto& frame : frames) {
    PhoneSendsRaw(frame);
    EXPECT_EQ(app.GetCertificate(), RESULT_INVALID_DATA);
    EXPECT_EQ(app.certCount, 0u);
    DrainSocket(phone, 50);
  }
}

TEST_F(Certificates, NoTransportAnswersNotConnected) {
  CApp bare;
  EXPECT_EQ(bare.GetCertificate(), RESULT_NOT_CONNECTED);
  EXPECT_EQ(bare.GetLastError(), RESULT_NOT_CONNECTED);
}

// One byte per UTF-16 unit, in the process locale.
TEST(LabelNarrowing, OneBytePerCodeUnit) {
  struct Case {
    const char* locale;
    std::u16string name;
    std::string label;
  };
  const Case cases[] = {
      {"C", u"CertAutenticacion", "CertAutenticacion"},
      // É is 0xC3 0x89 in UTF-8: its first byte stays; the emoji is a surrogate pair whose
      // first half writes nothing (0) and whose second half gives the first byte 0xF0.
      {"C.UTF-8", u"JOS\u00C9 \U0001F600!", std::string("JOS\xC3 \0\xF0!", 8)},
  };
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  for (const Case& c : cases) {
    if (std::setlocale(LC_ALL, c.locale) == nullptr) {
      ADD_FAILURE() << "locale " << c.locale << " is missing";
      continue;
    }
    std::string out(c.name.size(), 'x');
    cs16tombs(out.data(), c.name.data(), c.name.size());
    EXPECT_EQ(out, c.label) << c.locale;
  }
  std::setlocale(LC_ALL, saved.c_str());
}


#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the sanitizers' shadow memory leaves no room for a limit
#else
constexpr bool kSanitized = false;
#endif

// The process's address space in bytes (VmSize).
size_t AddressSpaceInUse() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  size_t kb = 0;
  while (std::fgets(line, sizeof(line), f) != nullptr) {
    if (std::sscanf(line, "VmSize: %zu kB", &kb) == 1) break;
  }
  std::fclose(f);
  return kb * 1024;
}

// In a child process: the list built with at most `room` more bytes of address space; exits
// with 0 when the request failed and handed out no list.
void ExportWithin(CApp& app, size_t room) {
  const size_t inUse = AddressSpaceInUse();
  const rlimit limit{inUse + room, inUse + room};
  if (inUse == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
  uint8_t* out = reinterpret_cast<uint8_t*>(1);
  uint32_t n = 1;
  const uint32_t rc = app.GetAvailableCertificate(&out, &n);
  std::_Exit(rc == RESULT_FAIL && out == nullptr && n == 0 ? 0 : 1);
}

// The list is built in two steps (the zeroed list, then the records); when the second one
// fails after the first was handed out, the request fails instead of answering an empty
// list as a success. The address space is bounded (in a child process) so that the list
// fits but the records' copy does not.
TEST_F(Certificates, FailureAfterTheListWasHandedOutIsAFailure) {
  if (kSanitized) GTEST_SKIP() << "needs a bounded address space";
  PhoneAnswers(CertAnswer(0, 1).Record(0x02, u"CertFirmaDigital", FakeCert(3, 900)).bytes);
  ASSERT_EQ(app.GetCertificate(), RESULT_OK);
  constexpr size_t kBig = size_t(256) << 20;
  app.certExportSize = uint32_t(kBig);  // as large a list as the phone could announce
  EXPECT_EXIT(ExportWithin(app, kBig + kBig / 2), ::testing::ExitedWithCode(0), "");
  app.certExportSize = 0;
}

}  // namespace
