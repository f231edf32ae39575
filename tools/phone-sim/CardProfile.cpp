// SPDX-License-Identifier: LGPL-2.1-or-later
#include "CardProfile.h"

#include <openssl/pem.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace phonesim {

namespace {

// Text made up only of blanks gives an empty string. The set includes '\r' because std::getline
// leaves it at the end of each line of a CRLF file, where it would otherwise become part of the
// value.
std::string Trim(const std::string& s) {
  const char* blanks = " \t\r\n";
  const size_t first = s.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  const size_t last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

// A '#' at the start of a line or after a blank starts a comment, so that a value such as
// "SM-A515F#2" keeps its '#'.
std::string StripComment(const std::string& line) {
  // Only the first '#' that qualifies counts: "pin = 12 # test" becomes "pin = 12 ", and the blank
  // left at the end is for the caller to trim.
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
      return line.substr(0, i);
    }
  }
  return line;
}

// Base 0 lets a profile write decimal, hex or octal: "0x1F" is 31, but "010" is 8. A sign is
// refused up front because strtoull accepts "-1" and wraps it to a huge value. That test sees only
// the first character, so it relies on callers passing trimmed text. `out` changes only on
// success.
bool ParseU32(const std::string& text, uint32_t& out) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || end == text.c_str() || *end != '\0' || v > 0xFFFFFFFFull) return false;
  out = uint32_t(v);
  return true;
}

// Empty fields are kept, so n commas always give n + 1 parts and the caller can check the count.
// There is no quoting: a name or path that contains a comma is split.
std::vector<std::string> SplitCommas(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    // For the last field `comma` is npos; the huge count that results is clamped by substr to the
    // end of the text.
    parts.push_back(Trim(text.substr(start, comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return parts;
}

// "card.txt" gives "." and "/card.txt" gives "/", so Resolve always has a folder to put in front
// of a relative path.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string Resolve(const std::string& folder, const std::string& file) {
  return !file.empty() && file[0] == '/' ? file : folder + "/" + file;
}

bool ReadFile(const std::string& path, std::vector<uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Reads the DER certificate and the PEM key of one record and checks that they belong
// together, so that a broken profile fails at start rather than at the first signature.
bool LoadRecordFiles(const std::string& certPath, const std::string& keyPath,
                     CardRecord& record, std::string& why) {
  if (!ReadFile(certPath, record.certDer) || record.certDer.empty()) {
    why = "cannot read certificate " + certPath;
    return false;
  }
  const unsigned char* p = record.certDer.data();
  X509Ptr cert(d2i_X509(nullptr, &p, long(record.certDer.size())));
  // d2i_X509 moves `p` past what it parsed, so `p` short of the end means extra bytes after the
  // certificate, which are refused too.
  if (!cert || p != record.certDer.data() + record.certDer.size()) {
    why = "not a DER certificate: " + certPath;
    return false;
  }
  BioPtr bio(BIO_new_file(keyPath.c_str(), "r"));
  if (!bio) {
    why = "cannot read key " + keyPath;
    return false;
  }
  record.key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!record.key) {
    why = "not an unencrypted PEM private key: " + keyPath;
    return false;
  }
  if (!EVP_PKEY_is_a(record.key.get(), "RSA")) {
    why = "not an RSA key: " + keyPath;
    return false;
  }
  if (X509_check_private_key(cert.get(), record.key.get()) != 1) {
    why = "key " + keyPath + " does not belong to certificate " + certPath;
    return false;
  }
  return true;
}

// Fills `record` field by field, so after a failure it may be half filled and the caller must drop
// it. Relative certificate and key paths are taken from the profile's folder, not the working
// directory.
bool ParseCertLine(const std::string& value, const std::string& folder, CardRecord& record,
                   std::string& why) {
  const std::vector<std::string> fields = SplitCommas(value);
  if (fields.size() != 4) {
    why = "cert needs type,name,certificate,key";
    return false;
  }
  uint32_t type = 0;
  if (!ParseU32(fields[0], type) || type > 0xFF) {
    why = "record type must be a byte: " + fields[0];
    return false;
  }
  record.type = uint8_t(type);
  record.name = fields[1];
  if (record.name.empty() || !Utf8ToUtf16Le(record.name, record.nameUtf16)) {
    why = "record name must be non-empty UTF-8 text";
    return false;
  }
  return LoadRecordFiles(Resolve(folder, fields[2]), Resolve(folder, fields[3]), record, why);
}

bool ParseBool(const std::string& text, bool& out) {
  uint32_t v = 0;
  if (!ParseU32(text, v) || v > 1) return false;
  out = v == 1;
  return true;
}

// A repeated key overwrites the earlier value, while each "cert" line adds another record in file
// order.
bool ApplySetting(const std::string& key, const std::string& value, const std::string& folder,
                  CardProfile& card, std::string& why) {
  bool ok = true;
  if (key == "pin") {
    card.pin = value;
  } else if (key == "tries") {
    ok = ParseU32(value, card.tries);
  } else if (key == "status") {
    ok = ParseU32(value, card.status);
  } else if (key == "absent") {
    ok = ParseU32(value, card.absent);
  } else if (key == "confirm") {
    ok = ParseBool(value, card.confirm);
  } else if (key == "version") {
    ok = ParseU32(value, card.version);
  } else if (key == "description") {
    card.description = value;
  } else if (key == "cert") {
    CardRecord record;
    // Returns directly because `why` already holds the precise reason, which the general "bad
    // value" message below would replace.
    if (!ParseCertLine(value, folder, record, why)) return false;
    card.records.push_back(std::move(record));
    return true;
  } else {
    why = "unknown key '" + key + "'";
    return false;
  }
  if (!ok) why = "bad value for " + key + ": '" + value + "'";
  return ok;
}

}  // namespace

// On failure `out` may hold the characters converted so far.
bool Utf8ToUtf16Le(const std::string& text, std::vector<uint8_t>& out) {
  out.clear();
  size_t i = 0;
  auto put = [&out](uint32_t unit) {
    out.push_back(uint8_t(unit));
    out.push_back(uint8_t(unit >> 8));
  };
  while (i < text.size()) {
    const uint8_t lead = uint8_t(text[i]);
    uint32_t cp = 0;
    size_t extra = 0;
    if (lead < 0x80) {
      cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      cp = lead & 0x1F, extra = 1;
    } else if ((lead & 0xF0) == 0xE0) {
      cp = lead & 0x0F, extra = 2;
    } else if ((lead & 0xF8) == 0xF0) {
      cp = lead & 0x07, extra = 3;
    } else {
      return false;
    }
    // The last byte of the sequence is at i + extra, which must lie inside the text before the
    // loop reads it.
    if (i + extra >= text.size()) return false;  // cut short
    for (size_t k = 1; k <= extra; ++k) {
      const uint8_t c = uint8_t(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    i += extra + 1;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    // Above 0xFFFF a surrogate pair is needed. U+1F600 leaves 0xF600, whose top bits 0x3D give
    // 0xD83D and low ten bits 0x200 give 0xDE00, stored as 3D D8 00 DE.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 | (cp >> 10));
      put(0xDC00 | (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  return true;
}

// Stops at the first bad line and reports it as "path:line: reason"; `card` then keeps the
// settings read before it.
bool LoadCardProfile(const std::string& path, CardProfile& card, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot open card profile " + path;
    return false;
  }
  // Starts from the defaults so that no records or settings of an earlier load remain. A file that
  // cannot be opened leaves `card` as it was.
  card = CardProfile();
  const std::string folder = FolderOf(path);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string text = Trim(StripComment(line));
    if (text.empty()) continue;
    // Only the first '=' separates, so "description = a=b" keeps "a=b" as its value.
    const size_t eq = text.find('=');
    std::string why;
    if (eq == std::string::npos) {
      why = "expected key=value";
    } else if (ApplySetting(Trim(text.substr(0, eq)), Trim(text.substr(eq + 1)), folder, card,
                            why)) {
      continue;
    }
    error = path + ":" + std::to_string(number) + ": " + why;
    return false;
  }
  return true;
}

}  // namespace phonesim
