// SPDX-License-Identifier: LGPL-2.1-or-later
#include "UsbPairing.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include "ByteWriter.h"
#include "Hex.h"
#include "NetUtil.h"
#include "ReadyFile.h"
#include "SocketIo.h"

namespace phonesim {

namespace {

// A y that makes (x, y) miss the curve: flip low bits until the point no longer decodes.
Coordinate OffCurveY(const Coordinate& x, Coordinate y) {
  // Only the last byte of y changes. For one x, just y and p - y lie on the curve, so two
  // different flips cannot both hit it. The loop ends when the 8-bit counter wraps to 0.
  for (uint8_t flip = 1; flip != 0; ++flip) {
    Coordinate bad = y;
    bad[31] ^= flip;
    // 0x04 marks an uncompressed point: 1 + 32 + 32 = 65 bytes.
    uint8_t point[65] = {0x04};
    std::copy(x.begin(), x.end(), point + 1);
    std::copy(bad.begin(), bad.end(), point + 33);
    std::string ignored;
    if (!PublicKeyFromHex(ToHex(point, sizeof(point)), ignored)) return bad;
  }
  return y;
}

const char* VariantName(HelloVariant v) {
  switch (v) {
    case HelloVariant::X33: return "x33";
    case HelloVariant::Y31: return "y31";
    case HelloVariant::OffCurve: return "off-curve";
    case HelloVariant::Empty: return "empty";
    case HelloVariant::Short: return "short";
    default: return "normal";
  }
}

}  // namespace

// The description and both coordinates each follow their own u32 length. With the description
// "abc", a normal hello takes 4 + 4 + 3 + 36 + 36 = 83 bytes. Empty and Short get the normal
// layout here; SendHello applies those two to the frame.
std::vector<uint8_t> BuildHelloPayload(uint32_t version, const std::string& description,
                                       const Coordinate& x, const Coordinate& y,
                                       HelloVariant variant) {
  tolvane::ByteWriter w(128 + description.size());
  w.U32LE(version).U32LE(uint32_t(description.size())).Bytes(description.data(), description.size());
  if (variant == HelloVariant::X33) {
    // The extra leading zero leaves the big-endian number unchanged and alters only its length.
    w.U32LE(33).U8(0).Bytes(x.data(), x.size());
  } else {
    w.U32LE(32).Bytes(x.data(), x.size());
  }
  // Dropping the first byte keeps the number only while that byte is 0, so PairNext asks for a
  // matching key when this variant is set.
  if (variant == HelloVariant::Y31) {
    w.U32LE(31).Bytes(y.data() + 1, y.size() - 1);  // y[0] is 0 for this variant
  } else if (variant == HelloVariant::OffCurve) {
    const Coordinate bad = OffCurveY(x, y);
    w.U32LE(32).Bytes(bad.data(), bad.size());
  } else {
    w.U32LE(32).Bytes(y.data(), y.size());
  }
  return w.Take();
}

UsbPairing::UsbPairing(const UsbPairingSetup& setup, EvpPkeyPtr pcPublic, Transcript& transcript)
    : setup_(setup), pcPublic_(std::move(pcPublic)), transcript_(transcript) {}

bool UsbPairing::Listen(std::string& error) {
  in_addr loopback{};
  loopback.s_addr = htonl(INADDR_LOOPBACK);
  uint16_t port = 0;
  listener_ = ListenTcp(loopback, setup_.listenPort, port, error);
  if (!listener_.Valid()) return false;
  // Records the port that ListenTcp hands back, which is also the one put in the ready file.
  transcript_.Event("listening", "\"port\":" + std::to_string(port));
  // Written only once the listener is valid, so a test that sees the file can connect at once.
  if (!WriteReadyFile(setup_.readyFile, port)) {
    error = "cannot write the ready file " + setup_.readyFile;
    return false;
  }
  return true;
}

bool UsbPairing::SendHello(int fd, EVP_PKEY* own) {
  const HelloVariant variant = setup_.faults.hello;
  tolvane::ByteWriter frame;
  if (variant == HelloVariant::Empty) {
    // The empty hello is just four zero bytes, a length with no payload after it.
    frame.U32LE(0);
  } else {
    Coordinate x{}, y{};
    if (!PublicCoordinates(own, x, y)) return false;
    const std::vector<uint8_t> payload =
        BuildHelloPayload(setup_.version, setup_.description, x, y, variant);
    // For a payload of 83 bytes, the short variant still announces 83 but sends only 41 of them.
    frame.U32LE(uint32_t(payload.size()));
    // The short hello announces its full length and then stops halfway.
    const size_t sent = variant == HelloVariant::Short ? payload.size() / 2 : payload.size();
    frame.Bytes(payload.data(), sent);
  }
  // Recorded before sending, so the transcript shows the frame even when the send fails. The hex
  // includes the length prefix.
  transcript_.Event("hello", std::string("\"variant\":\"") + VariantName(variant) +
                                 "\",\"hex\":\"" + ToHex(frame.Data().data(), frame.Size()) + "\"");
  return tolvane::SendOnce(fd, frame.Data().data(), frame.Size());
}

// Handles one connection in a fixed order: hello, the PC's confirmation, verdict. `link` and `key`
// are written only when the result is Paired.
UsbPairing::Outcome UsbPairing::PairNext(tolvane::UniqueFd& link, ChannelKey& key) {
  tolvane::UniqueFd conn(tolvane::AcceptOne(listener_.Get()));
  if (!conn.Valid()) return Outcome::ListenerFailed;
  transcript_.Event("connected");
  const HelloVariant variant = setup_.faults.hello;
  // A new key pair for each connection, so a failed attempt leaves nothing for the next one to
  // reuse.
  EvpPkeyPtr own = GenerateP256Key(variant == HelloVariant::Y31);
  // After an empty or short hello there is no usable key for the PC to answer, so the connection
  // ends without waiting for a confirmation.
  if (!own || !SendHello(conn.Get(), own.get()) || variant == HelloVariant::Empty ||
      variant == HelloVariant::Short) {
    ::shutdown(conn.Get(), SHUT_RDWR);
    transcript_.Event("closed");
    return Outcome::NotPaired;
  }
  uint8_t confirmation[32];
  if (!tolvane::ReceiveAll(conn.Get(), confirmation, sizeof(confirmation))) {
    transcript_.Event("closed");
    return Outcome::NotPaired;
  }
  ChannelKey agreed{}, expected{};
  // The PC shows that it reached the same key by sending the key's SHA-256, never the key itself.
  // A failed derivation or hash counts as a wrong confirmation, and CRYPTO_memcmp takes the same
  // time wherever the bytes differ.
  const bool ok = DeriveLinkKey(own.get(), pcPublic_.get(), agreed) &&
                  Sha256(agreed.data(), agreed.size(), expected) &&
                  CRYPTO_memcmp(expected.data(), confirmation, sizeof(confirmation)) == 0;
  transcript_.Event("key-confirmation", std::string("\"ok\":") + (ok ? "true" : "false"));
  tolvane::ByteWriter verdict(8);
  // The second word starts at byte 4, so a refusal goes out as 00 00 00 00 01 00 00 00.
  verdict.U32LE(0).U32LE(ok ? 0 : 1);
  const bool sent = tolvane::SendOnce(conn.Get(), verdict.Data().data(), verdict.Size());
  // A refusal is sent before the connection ends. A correct confirmation still does not pair if
  // the verdict could not be sent.
  if (!ok || !sent) {
    OPENSSL_cleanse(agreed.data(), agreed.size());
    transcript_.Event("closed");
    return Outcome::NotPaired;
  }
  // The key must be copied out before the local copy is wiped.
  key = agreed;
  OPENSSL_cleanse(agreed.data(), agreed.size());
  // Moving the connection out keeps it open after the return.
  link = std::move(conn);
  return Outcome::Paired;
}

}  // namespace phonesim
