// SPDX-License-Identifier: LGPL-2.1-or-later
#include "SettingsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "MessageCodes.h"
#include "UniqueFd.h"

using tolvane::UniqueFd;

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A decimal number read the way strtol(..., 10) reads one, but never past the text:
// leading white space and a sign are accepted, reading stops at the first non-digit, no
// digits give 0, and a value out of range saturates.
long ReadDecimal(std::string_view text, size_t pos) {
  while (pos < text.size() && IsSpace(text[pos])) ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  long value = 0;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
    const int digit = text[pos] - '0';
    if (negative) {
      value = value < (LONG_MIN + digit) / 10 ? LONG_MIN : value * 10 - digit;
    } else {
      value = value > (LONG_MAX - digit) / 10 ? LONG_MAX : value * 10 + digit;
    }
  }
  return value;
}

// The value of `key`: its first occurrence, then the first "=" at or after it.
bool FindValue(std::string_view text, std::string_view key, long& value) {
  const size_t at = text.find(key);
  if (at == std::string_view::npos) return false;
  const size_t equals = text.find('=', at);
  if (equals == std::string_view::npos) return false;
  value = ReadDecimal(text, equals + 1);
  return true;
}

int32_t ToInt32(long value) {
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return int32_t(value);
}

}  // namespace

SettingsValues ParseSettings(std::string_view text) {
  const size_t end = text.find('\0');
  if (end != std::string_view::npos) text = text.substr(0, end);

  SettingsValues values;
  long value = 0;
  if (FindValue(text, "jumpintro", value) &&
      (value == tolvane::INTERFACE_USB || value == tolvane::INTERFACE_WIFI)) {
    values.interfaceType = uint32_t(value);
    values.jumpIntro = true;
  }
  if (FindValue(text, "wifiport", value)) {
    values.wifiPort = ToInt32(value);
    values.saveWifiPort = true;
  }
  if (FindValue(text, "usbport", value)) {
    values.usbPort = ToInt32(value);
    values.saveUsbPort = true;
  }
  return values;
}

std::string FormatSettings(const SettingsValues& values) {
  char line[64];
  std::string text;
  std::snprintf(line, sizeof(line), "jumpintro=%d;\n",
                values.jumpIntro ? int(values.interfaceType) : 0);
  text += line;
  if (values.saveWifiPort) {
    std::snprintf(line, sizeof(line), "wifiport=%d;\n", int(values.wifiPort));
    text += line;
  }
  if (values.saveUsbPort) {
    std::snprintf(line, sizeof(line), "usbport=%d;\n", int(values.usbPort));
    text += line;
  }
  return text;
}

bool SettingsPath(char (&path)[kSettingsPathSize]) {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return false;
  const int n = std::snprintf(path, sizeof(path), "%s/tolvane.cfg", home);
  return n >= 0 && size_t(n) < sizeof(path);
}

SettingsValues ReadSettingsFile() {
  char path[kSettingsPathSize] = {};
  if (!SettingsPath(path)) return {};
  // O_NONBLOCK: a FIFO put in the file's place must not hold up the start.
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.Valid()) return {};
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      size_t(st.st_size) > kMaxSettingsSize) {
    return {};
  }
  char text[kMaxSettingsSize + 1] = {};
  size_t got = 0;
  while (got < size_t(st.st_size)) {
    const ssize_t n = ::read(fd.Get(), text + got, size_t(st.st_size) - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  return ParseSettings(std::string_view(text, got));
}

void WriteSettingsFile(const SettingsValues& values) {
  char path[kSettingsPathSize] = {};
  if (!SettingsPath(path)) return;
  // Readable by its owner only, also when an older run left it open to others.
  UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, S_IRUSR | S_IWUSR));
  if (!fd.Valid()) return;
  ::fchmod(fd.Get(), S_IRUSR | S_IWUSR);
  const std::string text = FormatSettings(values);
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd.Get(), text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += size_t(n);
  }
}
