// SPDX-License-Identifier: LGPL-2.1-or-later
// The settings file: its text as read, and the file written back from what was read, which
// must read again as the same values.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "SettingsFile.h"

namespace {

bool Same(const SettingsValues& a, const SettingsValues& b) {
  return a.jumpIntro == b.jumpIntro && a.interfaceType == b.interfaceType &&
         a.saveWifiPort == b.saveWifiPort && a.saveUsbPort == b.saveUsbPort &&
         (!a.saveWifiPort || a.wifiPort == b.wifiPort) && (!a.saveUsbPort || a.usbPort == b.usbPort);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2 * kMaxSettingsSize) return 0;
  const SettingsValues first = ParseSettings(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string written = FormatSettings(first);
  if (written.size() > kMaxSettingsSize) std::abort();  // it would be ignored when read back
  const SettingsValues again = ParseSettings(written);
  if (!Same(first, again)) std::abort();
  return 0;
}
