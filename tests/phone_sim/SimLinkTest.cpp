// SPDX-License-Identifier: LGPL-2.1-or-later
// The simulated phone as a process, driven by a PC side written from the wire format:
// WiFi pairing and commands, signatures checked with openssl, the transcript, the USB hello
// variants and the key confirmation, and the overall timeout.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <cstdio>

#include "WifiPc.h"

using namespace simtest;

namespace {

// The leading zero word marks a PIN transfer, and the digits follow as plain ASCII with no length.
// Pin("9999") is 00000000 39393939 on the wire, the form the transcript test expects.
Bytes Pin(const std::string& pin) { return Cat({Le32(0), Bytes(pin.begin(), pin.end())}); }

// Builds command 0xF2: the label's length, the label as UTF-16LE, then the data up to the end of
// the message. The length counts bytes, not characters, so the 17 letters of "CertAutenticacion"
// give 34. Each char is widened with a zero high byte, which is right for ASCII labels only.
Bytes SignCommand(const std::string& label, const Bytes& data) {
  Bytes utf16;
  for (char c : label) utf16.insert(utf16.end(), {uint8_t(c), 0});
  return Cat({Le32(0xF2), Le32(uint32_t(utf16.size())), utf16, data});
}

// DER DigestInfo of SHA-256 over `text`: what the PC asks the card to sign.
Bytes DigestInfo(const std::string& text) {
  // The DER lengths are fixed for a 32-byte digest: 0x31 covers the 49 bytes after the first two,
  // and the final 0x20 is the digest itself. The result is 19 + 32 = 51 bytes; another hash would
  // need another prefix.
  Bytes prefix = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                  0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  const Key d = Sha256(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  prefix.insert(prefix.end(), d.begin(), d.end());
  return prefix;
}

}  // namespace

// Each case starts a phone of its own with its own pairing, so an exchange left half done in one
// case cannot disturb the next. The text signed contains the case name, so the data differs from
// case to case.
TEST(SimLinkTest, SignaturesVerifyWithOpensslAgainstTheCertificate) {
  const std::string cards = CardsDir();
  TempFolder work;
  const std::string noConfirm = work.File("card1024-noconfirm.profile");
  // This profile turns the confirmation off and names one 1024-bit certificate with its key; the
  // other two cases use profiles from the cards folder.
  WriteFile(noConfirm, "confirm=0\ncert=0x01,CertAutenticacion," + cards + "/CertAutenticacion1024.crt.der," +
                           cards + "/CertAutenticacion1024.key.pem\n");
  const struct {
    const char* what;
    std::string profile;
    const char* label;
    std::string certFile;
    bool confirm;
    size_t bytes;
  } cases[] = {
      {"confirmed, RSA 2048", cards + "/card2.profile", "CertFirmaDigital", "CertFirmaDigital", true, 256},
      {"confirmed, RSA 3072", cards + "/card3.profile", "CertCifrado", "CertCifrado", true, 384},
      {"no confirmation, RSA 1024", noConfirm, "CertAutenticacion", "CertAutenticacion1024", false, 128},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    WifiPc pc;
    ASSERT_TRUE(pc.Pair(k.profile));
    const Bytes data = DigestInfo(std::string("documento ") + k.what);
    const Bytes ready = pc.Ask(SignCommand(k.label, data));
    EXPECT_EQ(ready, Cat({Le32(0xF5), Le32(0xF3)}));
    Bytes final = pc.Ask(Pin("1234"));
    // With confirmation on, the PIN is answered by 0xF4 alone, and the signature comes only after
    // the PC sends kAccepted. With it off, the answer to the PIN already is the signature message.
    if (k.confirm) {
      EXPECT_EQ(final, Le32(0xF4));
      final = pc.Ask(Le32(kAccepted));
    }
    // A status word precedes the signature, so RSA 2048 gives 4 + 256 = 260 bytes. This must stop
    // the test on a mismatch, because an empty answer would make begin() + 4 below invalid.
    ASSERT_EQ(final.size(), 4 + k.bytes);
    EXPECT_EQ(pc.Word(final), kAccepted);
    WriteFile(work.File("data"), std::string(data.begin(), data.end()));
    WriteFile(work.File("sig"), std::string(final.begin() + 4, final.end()));
    std::string out;
    // No digest option is given, so openssl compares the unpadded signature content with the data
    // file as it stands. That is why the file holds the whole DigestInfo and not just the hash or
    // the text.
    EXPECT_EQ(RunShell("openssl pkeyutl -verify -certin -inkey '" + cards + "/" + k.certFile +
                           ".crt.pem' -in '" + work.File("data") + "' -sigfile '" + work.File("sig") + "' 2>&1",
                       out),
              0)
        << out;
    EXPECT_TRUE(pc.Tell(Le32(0xF8)));
    EXPECT_EQ(pc.sim->Wait(), 0);
  }
}

TEST(SimLinkTest, PairsFromAPictureOfTheQrCode) {
  WifiPc pc;
  ASSERT_TRUE(pc.Pair(CardsDir() + "/card2.profile", {}, CodeSource::Image));
  // The version follows the four address bytes, hence offset 4. An answer that is missing or too
  // short reads as 0xDEADBEEF, so these comparisons fail instead of reading past the end.
  EXPECT_EQ(pc.Word(pc.announcement, 4), 43u);
  EXPECT_EQ(pc.Word(pc.Ask(Le32(0xF1)), 4), 2u);
  EXPECT_TRUE(pc.Tell(Le32(0xF8)));
  EXPECT_EQ(pc.sim->Wait(), 0);
}

TEST(SimLinkTest, TranscriptRecordsBothDirectionsInOrder) {
  WifiPc pc;
  ASSERT_TRUE(pc.Pair(CardsDir() + "/card2.profile", {"--description", "Google Pixel 7"}));
  // The announcement: 127.0.0.1 as a u32 LE with the first number on top, version, text.
  EXPECT_EQ(pc.announcement, Cat({{1, 0, 0, 127}, Le32(43), Bytes({'G', 'o', 'o', 'g', 'l', 'e', ' ', 'P', 'i',
                                                                     'x', 'e', 'l', ' ', '7'})}));
  const Bytes certs = pc.Ask(Le32(0xF1));
  EXPECT_EQ(pc.Word(certs), 0u);
  EXPECT_EQ(pc.Word(certs, 4), 2u);
  EXPECT_EQ(pc.Ask(Le32(0xF7)), Le32(0xF5));
  // A wrong PIN brings the error word and a second word, here 2, and leaves the exchange open: the
  // next PIN goes out without another 0xF7.
  EXPECT_EQ(pc.Ask(Pin("9999")), Cat({Le32(0x8010002A), Le32(2)}));
  EXPECT_EQ(pc.Ask(Pin("1234")), Le32(kAccepted));
  // A refused signature: the phone answers nothing after 0x80090036 and serves on.
  EXPECT_EQ(pc.Ask(SignCommand("CertAutenticacion", DigestInfo("x"))), Cat({Le32(0xF5), Le32(0xF3)}));
  EXPECT_EQ(pc.Ask(Pin("1234")), Le32(0xF4));
  // Tell and not Ask, since no answer follows; Ask would wait for the receive timeout.
  EXPECT_TRUE(pc.Tell(Le32(0x80090036)));
  EXPECT_TRUE(pc.Tell(Le32(0xF8)));
  // The transcript is read only after the process has ended, so that its last lines are there.
  ASSERT_EQ(pc.sim->Wait(), 0);

  const std::string text = ReadFile(pc.TranscriptPath());
  std::vector<std::string> lines, events;
  std::istringstream in(text);
  std::string line;
  int seq = 0;
  while (std::getline(in, line)) {
    int n = 0, hexAt = 0;
    size_t len = 0;
    char dir[8] = {};
    const std::string eventHead = "{\"event\":\"";
    // %n is not counted in sscanf's result, so 3 only proves that the three values were read.
    // hexAt stays 0 unless the text up to the opening quote of the hex also matched. The size
    // check keeps the closing quote and brace behind hexAt, so the length computed for substr
    // cannot wrap.
    if (std::sscanf(line.c_str(), "{\"seq\":%d,\"dir\":\"%7[a-z]\",\"len\":%zu,\"hex\":\"%n", &n, dir, &len,
                    &hexAt) == 3 &&
        hexAt > 0 && line.size() >= size_t(hexAt) + 2 && line.compare(line.size() - 2, 2, "\"}") == 0) {
      // For {"seq":1,"dir":"pc","len":4,"hex":"f1000000"} hexAt is 35 and the line has 45
      // characters, which leaves 45 - 2 - 35 = 8 hex digits for 4 bytes.
      const std::string hex = line.substr(size_t(hexAt), line.size() - 2 - size_t(hexAt));
      // One counter runs over both directions, starting at 1 without gaps; event lines do not
      // advance it.
      EXPECT_EQ(n, ++seq);
      EXPECT_EQ(len * 2, hex.size());
      EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
      // The certificate answer is long: keep its first 8 bytes.
      lines.push_back(std::string(dir) + " " + hex.substr(0, 16));
    } else if (line.compare(0, eventHead.size(), eventHead) == 0 && line.back() == '}') {
      events.push_back(line.substr(eventHead.size(), line.find('"', eventHead.size()) - eventHead.size()));
    } else {
      ADD_FAILURE() << "not a transcript line: " << line;
    }
  }
  // Words appear in little-endian byte order: 0x8010002A reads 2a001080 and kAccepted reads
  // 00001080. Entries are cut to 16 digits, so a signature command shows just its code and the
  // label length 34.
  const std::vector<std::string> expected = {
      "phone " + Hex(pc.announcement).substr(0, 16),
      "pc f1000000",
      "phone 0000000002000000",
      "pc f7000000",
      "phone f5000000",
      "pc 0000000039393939",
      "phone 2a00108002000000",
      "pc 0000000031323334",
      "phone 00001080",
      "pc f2000000" + Hex(Le32(34)),
      "phone f5000000f3000000",
      "pc 0000000031323334",
      "phone f4000000",
      "pc 36000980",
      "pc f8000000",
  };
  EXPECT_EQ(lines, expected);
  // Events are checked for presence only, not for their order or number.
  for (const char* e : {"listening", "connected", "signature-refused", "close-command", "closed"}) {
    EXPECT_NE(std::find(events.begin(), events.end(), e), events.end()) << e;
  }
}

namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Makes a P-256 public key from the uncompressed point 04 || x || y, 65 bytes when both
// coordinates have 32. OpenSSL refuses a point that is not on the curve, and the result is then
// null; the off-curve case relies on that.
PkeyPtr PointKey(const Bytes& x32, const Bytes& y32) {
  Bytes point = Cat({{0x04}, x32, y32});
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  // The builder keeps a reference to these bytes, so `point` has to live until
  // OSSL_PARAM_BLD_to_param has run.
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    key = nullptr;
  }
  return PkeyPtr(key, EVP_PKEY_free);
}

// A coordinate field brought to 32 bytes, as the PC does it.
Bytes To32(const Bytes& field) {
  // A longer field loses its leading bytes unchecked (33 bytes lose one), and a shorter one gets
  // zeros in front (31 bytes get one), so the big-endian value of a y31 coordinate is kept.
  if (field.size() >= 32) return Bytes(field.end() - 32, field.end());
  Bytes out(32 - field.size(), 0);
  out.insert(out.end(), field.begin(), field.end());
  return out;
}

// The coordinates keep the length they were sent with, so that the test can tell 31, 32 and 33
// bytes apart before To32 evens them out.
struct Hello {
  uint32_t version = 0;
  std::string description;
  Bytes x, y;
};

// Reads the version, then description, x and y, each behind a u32 length, and accepts only a
// payload used up exactly. With a 16-character description and 32-byte coordinates, `at` goes 4,
// 24, 60, 96. On failure `h` may be partly filled.
bool ParseHello(const Bytes& p, Hello& h) {
  size_t at = 0;
  auto field = [&](Bytes& out) {
    const uint32_t n = ReadLe32(p, at);
    // A missing length field reads as 0xDEADBEEF and is refused here as too large. Comparing n
    // alone first also keeps the sum from wrapping where size_t has 32 bits.
    if (n > p.size() || at + 4 + n > p.size()) return false;
    out.assign(p.begin() + at + 4, p.begin() + at + 4 + n);
    at += 4 + n;
    return true;
  };
  h.version = ReadLe32(p, 0);
  at = 4;
  Bytes desc;
  if (!field(desc) || !field(h.x) || !field(h.y)) return false;
  h.description.assign(desc.begin(), desc.end());
  return at == p.size();
}

}  // namespace

TEST(SimLinkTest, UsbHelloVariantsAndKeyConfirmation) {
  // The PC's key pair and its private-scalar file, as the wizard keeps it.
  TempFolder dir;
  PkeyPtr pcKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  // Starting from null makes OpenSSL allocate the number, so the test owns it and must free it.
  BIGNUM* d = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(pcKey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
  uint8_t scalar[32];
  // Padding to 32 bytes keeps leading zeros, so the key file has 64 hex digits for any scalar.
  BN_bn2binpad(d, scalar, 32);
  BN_clear_free(d);
  WriteFile(dir.File("ecdh.key"), Hex(Bytes(scalar, scalar + 32)) + "\n");

  const struct {
    const char* variant;
    std::vector<std::string> extra;
    size_t xLen, yLen;
    bool onCurve;
    bool rightConfirmation;
    uint32_t version;
  } cases[] = {
      {"normal", {}, 32, 32, true, true, 43},
      {"x33", {"--hello-variant", "x33"}, 33, 32, true, true, 43},
      {"y31", {"--hello-variant", "y31"}, 32, 31, true, true, 43},
      {"version 42", {"--version", "42"}, 32, 32, true, true, 42},
      {"off-curve", {"--hello-variant", "off-curve"}, 32, 32, false, true, 43},
      {"wrong confirmation", {}, 32, 32, true, false, 43},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.variant);
    // A ready file for each variant: with a shared name, WaitForFile would find the previous
    // case's file and the test would connect to an old port.
    const std::string ready = dir.File(std::string("ready-") + k.variant);
    std::vector<std::string> argv = {SimBinary(), "--mode", "usb", "--card", CardsDir() + "/card2.profile",
                                     "--listen-port", "0", "--pc-key-file", dir.File("ecdh.key"),
                                     "--ready-file", ready, "--timeout", "20"};
    argv.insert(argv.end(), k.extra.begin(), k.extra.end());
    ChildProcess sim(argv);
    ASSERT_TRUE(WaitForFile(ready));
    // The phone was given port 0, and the ready file holds the port it really listens on.
    Link link(ConnectTo("127.0.0.1", uint16_t(std::stoi(ReadFile(ready)))));
    Bytes length, payload;
    ASSERT_TRUE(link.ReceiveRaw(4, length));
    // The hello travels unencrypted behind its length, since the key can only be derived from the
    // coordinates in it.
    ASSERT_TRUE(link.ReceiveRaw(ReadLe32(length, 0), payload));
    Hello hello;
    ASSERT_TRUE(ParseHello(payload, hello));
    EXPECT_EQ(hello.version, k.version);
    EXPECT_EQ(hello.description, "samsung SM-A515F");
    EXPECT_EQ(hello.x.size(), k.xLen);
    EXPECT_EQ(hello.y.size(), k.yLen);
    // The extra byte must be zero; otherwise To32 would cut off part of the value.
    if (k.xLen > 32) {
      EXPECT_EQ(hello.x[0], 0);
    }
    PkeyPtr phone = PointKey(To32(hello.x), To32(hello.y));
    EXPECT_EQ(phone != nullptr, k.onCurve);
    if (!phone) continue;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(pcKey.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    uint8_t secret[32];
    size_t secretLen = sizeof(secret);
    ASSERT_EQ(EVP_PKEY_derive_init(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_derive_set_peer(ctx.get(), phone.get()), 1);
    ASSERT_EQ(EVP_PKEY_derive(ctx.get(), secret, &secretLen), 1);
    const Key key = Sha256(secret, secretLen);
    // The channel key is the SHA-256 of the ECDH secret, and the confirmation is the SHA-256 of
    // that key. The wrong case sends the key itself: the length is right, the value is not.
    const Key confirmation = k.rightConfirmation ? Sha256(key.data(), key.size()) : key;
    ASSERT_TRUE(link.SendRaw(Bytes(confirmation.begin(), confirmation.end())));
    Bytes verdict;
    ASSERT_TRUE(link.ReceiveRaw(8, verdict));
    EXPECT_EQ(verdict[4], k.rightConfirmation ? 0 : 1);
    if (!k.rightConfirmation) {
      EXPECT_FALSE(link.ReceiveRaw(1, verdict));  // the phone closed that connection
      continue;
    }
    // The agreed key carries the channel.
    ASSERT_TRUE(link.SendMessage(key, Le32(0xF1)));
    Bytes certs;
    ASSERT_TRUE(link.ReceiveMessage(key, certs));
    EXPECT_EQ(ReadLe32(certs, 4), 2u);
    ASSERT_TRUE(link.SendMessage(key, Le32(0xF8)));
    EXPECT_EQ(sim.Wait(), 0);
  }
}

TEST(SimLinkTest, EmptyHelloAndOverallTimeout) {
  TempFolder dir;
  const std::string ready = dir.File("ready");
  // Port, ready file and transcript are set as for a normal start, so the point alone decides the
  // exit status.
  ChildProcess sim({SimBinary(), "--mode", "usb", "--card", CardsDir() + "/card2.profile", "--listen-port", "0",
             "--pc-public", "04" + std::string(128, '0'), "--ready-file", ready, "--timeout", "1",
             "--hello-variant", "empty", "--transcript", dir.File("t.jsonl")});
  // An all-zero point is no point of the curve: the phone refuses it at start.
  EXPECT_EQ(sim.Wait(), 2);

  // The generator of P-256 as the PC's public point.
  const std::string g =
      "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
      "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
  ChildProcess sim2({SimBinary(), "--mode", "usb", "--card", CardsDir() + "/card2.profile", "--listen-port", "0",
              "--pc-public", g, "--ready-file", ready, "--timeout", "1", "--hello-variant", "empty",
              "--transcript", dir.File("t.jsonl")});
  ASSERT_TRUE(WaitForFile(ready));
  Link link(ConnectTo("127.0.0.1", uint16_t(std::stoi(ReadFile(ready)))));
  Bytes frame;
  ASSERT_TRUE(link.ReceiveRaw(4, frame));
  // An empty hello is a bare length of zero, with no version or coordinates behind it.
  EXPECT_EQ(frame, Le32(0));
  EXPECT_FALSE(link.ReceiveRaw(1, frame));  // nothing after the empty hello
  // Nobody else connects: the overall limit ends the phone with status 3.
  EXPECT_EQ(sim2.Wait(std::chrono::seconds(10)), 3);
  // Besides the exit status, the timeout must leave its event in the transcript.
  EXPECT_NE(ReadFile(dir.File("t.jsonl")).find("{\"event\":\"timeout\"}"), std::string::npos);
}
