// SPDX-License-Identifier: LGPL-2.1-or-later
// Reading the output of "adb devices -l": which phone, if any, the wizard may pair with.
// Only the text after the header's last word "attached" is looked at, one device a line:
// serial, state, then (for a device on a USB cable only) "usb:PATH", then fields such as
// "product:" that the device itself chooses.
//
// The adb server is shared by every local user: anyone can make it list a device of their
// own, an emulator (any listener on the emulator ports) or a network device
// ("host:connect"). None of those lines carries a "usb:" field, so only a line with that
// field right after its state names a phone on a cable.
#pragma once
#include <string>

enum class AdbChoice {
  Ready,          // exactly one phone on USB, ready
  Unauthorized,   // exactly one phone on USB; it does not allow debugging from this PC yet
  NoDevice,       // nothing usable listed (offline only, empty, or no listing at all)
  NoUsbDevice,    // devices listed, but none on a USB cable (emulators, network devices)
  SeveralUsb,     // more than one phone on USB: which one the user means cannot be told
};

struct UsbPhoneChoice {
  AdbChoice kind = AdbChoice::NoDevice;
  std::string serial;  // set for Ready and Unauthorized
};

UsbPhoneChoice ChooseUsbPhone(const char* output);

// True when `serial` is still listed as a ready phone on a USB cable.
bool ListsReadyUsbPhone(const char* output, const std::string& serial);

// A serial that may be put on an adb command line: letters, digits, '.', '_' and '-' only
// (what USB serial numbers are made of), at most 64 of them, and not an emulator's name.
bool IsUsableUsbSerial(const std::string& serial);
