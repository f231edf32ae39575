// SPDX-License-Identifier: LGPL-2.1-or-later
// Builds the phone's certificate answer: {u32 status, u32 count, records}, each record
// {type, u32 name length, UTF-16LE name, u32 certificate length, certificate}.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace wifitest {

class CertAnswer {
 public:
  CertAnswer(uint32_t status, uint32_t count) {
    U32(status);
    U32(count);
  }
  CertAnswer& Record(uint8_t type, const std::u16string& name, const std::vector<uint8_t>& cert) {
    bytes.push_back(type);
    U32(uint32_t(name.size() * 2));
    for (char16_t u : name) {
      bytes.push_back(uint8_t(u));
      bytes.push_back(uint8_t(u >> 8));
    }
    U32(uint32_t(cert.size()));
    bytes.insert(bytes.end(), cert.begin(), cert.end());
    return *this;
  }
  CertAnswer& Raw(const std::vector<uint8_t>& more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return *this;
  }
  CertAnswer& U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(v >> (8 * i)));
    return *this;
  }
  std::vector<uint8_t> bytes;
};

// Some bytes standing in for a DER certificate (the core copies them without parsing).
inline std::vector<uint8_t> FakeCert(uint8_t seed, size_t n) {
  std::vector<uint8_t> c(n);
  for (size_t i = 0; i < n; ++i) c[i] = uint8_t(seed + i * 7);
  return c;
}

}  // namespace wifitest
