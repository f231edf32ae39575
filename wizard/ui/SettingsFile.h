// SPDX-License-Identifier: LGPL-2.1-or-later
// The settings file $HOME/tolvane.cfg: entries "key=number;" for "jumpintro", "wifiport"
// and "usbport". The file comes from outside the program: every read is bounded by the
// bytes actually read, and a file above kMaxSettingsSize bytes is ignored as a whole.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

constexpr size_t kMaxSettingsSize = 260;
constexpr size_t kSettingsPathSize = 260;

struct SettingsValues {
  bool jumpIntro = false;
  uint32_t interfaceType = 242;
  int32_t wifiPort = 0;
  int32_t usbPort = 9500;
  bool saveWifiPort = false;
  bool saveUsbPort = false;
};

// Applies the entries found in `text` (which ends at its first zero byte, if any) to the
// defaults. Each key's first occurrence wins; its value follows the first "=" after it.
SettingsValues ParseSettings(std::string_view text);

// The file's contents: the jumpintro line, then the port lines that are to be kept.
std::string FormatSettings(const SettingsValues& values);

// "$HOME/tolvane.cfg" into `path`; false when HOME is unset or the path does not fit.
bool SettingsPath(char (&path)[kSettingsPathSize]);

// Reads the file; defaults when it is missing, unusable or too large.
SettingsValues ReadSettingsFile();
// Creates or truncates the file and writes `values`; silently does nothing on failure.
void WriteSettingsFile(const SettingsValues& values);
