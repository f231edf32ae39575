// SPDX-License-Identifier: LGPL-2.1-or-later
#include "AdbListing.h"

#include <cstring>
#include <sstream>
#include <vector>

namespace {

constexpr size_t kMaxSerial = 64;

struct ListedDevice {
  std::string serial;
  std::string state;
  bool onUsb = false;
};

// Sorts adb's device listing by substring search, after skipping the header, whose own word
// "devices" would otherwise match "device".
const char* AfterHeader(const char* output) {
  const char* attached = output ? std::strstr(output, "attached") : nullptr;
  return attached ? attached + std::strlen("attached") : nullptr;
}

// The lines in a state that pairing can use ("device", "unauthorized"); lines in any
// other state (offline, no permissions, recovery...) are left out.
std::vector<ListedDevice> UsableLines(const char* output) {
  std::vector<ListedDevice> out;
  const char* devices = AfterHeader(output);
  if (!devices) return out;
  std::istringstream lines(devices);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    ListedDevice d;
    std::string third;
    if (!(words >> d.serial >> d.state)) continue;
    if (d.state != "device" && d.state != "unauthorized") continue;
    // The cable's path comes first after the state; a "usb:" later on the line is part of
    // what the device says about itself.
    d.onUsb = (words >> third) && third.size() > 4 && third.compare(0, 4, "usb:") == 0 &&
              IsUsableUsbSerial(d.serial);
    out.push_back(d);
  }
  return out;
}

}  // namespace

bool IsUsableUsbSerial(const std::string& serial) {
  if (serial.empty() || serial.size() > kMaxSerial) return false;
  if (serial.compare(0, 9, "emulator-") == 0) return false;
  for (const char c : serial) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

UsbPhoneChoice ChooseUsbPhone(const char* output) {
  const std::vector<ListedDevice> listed = UsableLines(output);
  UsbPhoneChoice choice;
  size_t onUsb = 0;
  for (const ListedDevice& d : listed) {
    if (!d.onUsb) continue;
    ++onUsb;
    choice.serial = d.serial;
    choice.kind = d.state == "device" ? AdbChoice::Ready : AdbChoice::Unauthorized;
  }
  if (onUsb == 1) return choice;
  choice.serial.clear();
  if (onUsb > 1) {
    choice.kind = AdbChoice::SeveralUsb;
  } else {
    choice.kind = listed.empty() ? AdbChoice::NoDevice : AdbChoice::NoUsbDevice;
  }
  return choice;
}

bool ListsReadyUsbPhone(const char* output, const std::string& serial) {
  for (const ListedDevice& d : UsableLines(output)) {
    if (d.onUsb && d.state == "device" && d.serial == serial) return true;
  }
  return false;
}
