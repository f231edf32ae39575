// SPDX-License-Identifier: LGPL-2.1-or-later
#include "PairingCode.h"

#include <openssl/evp.h>

#include <cstring>

#include "ByteReader.h"

namespace phonesim {

namespace {
// Decodes the text of a pairing code into address, port and random bytes, and hashes the random
// bytes into the link key. The sizes depend on each other: 32 characters of 6 bits are 192 bits,
// or 24 bytes, which the fields fill as 2 + 4 + 2 + 16.
constexpr size_t kCodeChars = 32;
constexpr size_t kCodeBytes = 24;
constexpr uint32_t kMarker = 28;

// Leaves out "=", since OpenSSL's block decoder turns padding into zero bytes and still counts
// them.
bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}
}  // namespace

std::string PairingCode::AddressText() const {
  return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." +
         std::to_string(address[2]) + "." + std::to_string(address[3]);
}

bool PairingCode::Key(ChannelKey& key) const { return Sha256(random.data(), random.size(), key); }

bool ParsePairingCode(const std::string& text, PairingCode& code, std::string& error) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  const size_t last = text.find_last_not_of(" \t\r\n");
  const std::string trimmed =
      first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  if (trimmed.size() != kCodeChars) {
    error = "a pairing code has 32 characters, this one " + std::to_string(trimmed.size());
    return false;
  }
  for (const char c : trimmed) {
    if (!IsBase64Char(c)) {
      error = "the pairing code is not base64 text";
      return false;
    }
  }
  uint8_t bytes[kCodeBytes + 1] = {};
  if (EVP_DecodeBlock(bytes, reinterpret_cast<const unsigned char*>(trimmed.data()),
                      int(trimmed.size())) != int(kCodeBytes)) {
    error = "the pairing code does not decode";
    return false;
  }
  tolvane::ByteReader r(bytes, kCodeBytes);
  uint8_t m0 = 0, m1 = 0, p0 = 0, p1 = 0;
  const uint8_t* addr = nullptr;
  const uint8_t* rnd = nullptr;
  r.ReadU8(m0);
  r.ReadU8(m1);
  r.ReadBytes(4, addr);
  r.ReadU8(p0);
  r.ReadU8(p1);
  // The fields add up to the buffer's 24 bytes, so checking the last read is enough. The marker's
  // bytes are 1C 00, low byte first.
  if (!r.ReadBytes(16, rnd) || (uint32_t(m0) | uint32_t(m1) << 8) != kMarker) {
    error = "the pairing code does not start with the marker 28";
    return false;
  }
  // The result is written only after the checks, so a refused code leaves `code` as it was.
  std::memcpy(code.address.data(), addr, 4);
  // Low byte first: 90 1F gives 0x1F90, port 8080.
  code.port = uint16_t(p0 | p1 << 8);
  std::memcpy(code.random.data(), rnd, 16);
  return true;
}

}  // namespace phonesim
