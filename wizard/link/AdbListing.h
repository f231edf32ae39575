// SPDX-License-Identifier: LGPL-2.1-or-later
// Reading the output of "adb devices": only the text after the header's last word
// "attached" is looked at.
#pragma once

enum class AdbListing {
  Unauthorized,  // a phone is attached but does not allow debugging from this PC yet
  Device,        // a phone is ready
  None,          // no usable phone (offline only, empty, or no listing at all)
};

AdbListing ClassifyAdbListing(const char* output);

// True when the text after "attached" names a ready phone ("device"); the test used after
// each authorization prompt.
bool AdbListingHasDevice(const char* output);
