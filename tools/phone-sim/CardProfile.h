// SPDX-License-Identifier: LGPL-2.1-or-later
// The software card behind the simulated phone, as described by a card profile file
// (text, one key=value per line; see README.md for the format).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "OsslPtr.h"

namespace phonesim {

struct CardRecord {
  uint8_t type = 0;
  std::string name;              // as written in the profile (UTF-8)
  std::vector<uint8_t> nameUtf16;  // the name as the card reports it: UTF-16LE, no terminator
  std::vector<uint8_t> certDer;
  EvpPkeyPtr key;                // RSA private key that belongs to the certificate
};

struct CardProfile {
  std::string pin = "1234";
  uint32_t tries = 3;
  uint32_t status = 0;
  uint32_t absent = 0;
  bool confirm = true;
  uint32_t version = 43;
  std::string description = "samsung SM-A515F";
  std::vector<CardRecord> records;
};

// Loads and checks a profile: every certificate must parse and match its RSA key.
// Relative paths are taken from the profile's folder. On failure `error` says which line
// and why.
bool LoadCardProfile(const std::string& path, CardProfile& card, std::string& error);

// UTF-8 text to UTF-16LE bytes; false for text that is not valid UTF-8.
bool Utf8ToUtf16Le(const std::string& text, std::vector<uint8_t>& out);

}  // namespace phonesim
