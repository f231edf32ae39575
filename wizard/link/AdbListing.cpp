// SPDX-License-Identifier: LGPL-2.1-or-later
#include "AdbListing.h"

#include <cstring>

namespace {

// Sorts adb's device listing by substring search, after skipping the header, whose own word
// "devices" would otherwise match "device".
const char* AfterHeader(const char* output) {
  const char* attached = output ? std::strstr(output, "attached") : nullptr;
  return attached ? attached + std::strlen("attached") : nullptr;
}

}  // namespace

AdbListing ClassifyAdbListing(const char* output) {
  const char* devices = AfterHeader(output);
  if (!devices) return AdbListing::None;
  // Tested first, so an unauthorized phone outweighs a ready one in the same listing.
  if (std::strstr(devices, "unauthorized")) return AdbListing::Unauthorized;
  if (std::strstr(devices, "device")) return AdbListing::Device;
  return AdbListing::None;
}

bool AdbListingHasDevice(const char* output) {
  const char* devices = AfterHeader(output);
  return devices && std::strstr(devices, "device");
}
