// SPDX-License-Identifier: LGPL-2.1-or-later
// Which phone a long adb listing lets the USB pairing use: only one line with a "usb:" field
// right after its state, whatever else (emulators, network devices, text a device chose
// about itself) the shared adb server lists.
#include <gtest/gtest.h>

#include "AdbListing.h"

namespace {

// Feeds made-up adb listings to the two functions that read them, without running adb.
// ChooseUsbPhone takes a whole listing and answers with a kind and, when exactly one phone fits,
// its serial. ListsReadyUsbPhone takes a serial chosen earlier and tells whether that phone is
// still ready on USB. The listings are put together from this header and one or more device lines.
const std::string kHeader = "* daemon started successfully\nList of devices attached\n";
const std::string kPhone =
    "RF8N31ABCDE            device usb:1-1 product:a51nsxx model:SM_A515F device:a51 transport_id:1\n";
// The state is followed directly by product:, which is what sets this line apart from the phone's.
const std::string kEmulator =
    "emulator-5554          device product:sdk_gphone64 model:sdk_gphone64 device:emu64x transport_id:2\n";
const std::string kNetwork = "127.0.0.1:6000         device product:x model:y device:z transport_id:3\n";

}  // namespace

TEST(AdbListing, OnlyALineWithUsbAfterItsStateIsAPhone) {
  // Position decides, not the text. In "emulator-5554 device product:x usb:1-1" the field after
  // the state is product:, so the line is no USB phone, although usb: comes later. An emulator's
  // name is refused even with usb: in the right place, and so is a serial with a shell character
  // or with 65 characters, one over the limit.
  const struct {
    const char* what;
    std::string listing;
    // NoUsbDevice means that a device was listed in a usable state but none was acceptable as a
    // USB phone. NoDevice means that no line counted at all, as when the only phone is offline or
    // the header is absent. Unauthorized phones do count, so one beside a ready phone gives
    // SeveralUsb.
    AdbChoice kind;
    // Empty unless the choice comes down to a single phone; an unauthorized one is named too.
    const char* serial;
  } cases[] = {
      {"the phone", kHeader + kPhone, AdbChoice::Ready, "RF8N31ABCDE"},
      {"the phone, not yet allowed", kHeader + "RF8N31ABCDE unauthorized usb:1-1 transport_id:1\n",
       AdbChoice::Unauthorized, "RF8N31ABCDE"},
      {"emulator and network device beside the phone", kHeader + kEmulator + kPhone + kNetwork,
       AdbChoice::Ready, "RF8N31ABCDE"},
      {"only an emulator", kHeader + kEmulator, AdbChoice::NoUsbDevice, ""},
      {"only a network device", kHeader + kNetwork, AdbChoice::NoUsbDevice, ""},
      {"a device naming usb: among its own fields",
       kHeader + "emulator-5554 device product:x usb:1-1 model:y transport_id:2\n", AdbChoice::NoUsbDevice, ""},
      {"a network device whose name looks like a cable",
       kHeader + "usb:1-1:5555 device product:x transport_id:2\n", AdbChoice::NoUsbDevice, ""},
      {"an emulator's name with a usb field still is an emulator",
       kHeader + "emulator-5554 device usb:1-1 transport_id:2\n", AdbChoice::NoUsbDevice, ""},
      {"a serial the shell would read", kHeader + "RF8N;reboot device usb:1-1 transport_id:1\n",
       AdbChoice::NoUsbDevice, ""},
      {"an empty usb field", kHeader + "RF8N31ABCDE device usb: transport_id:1\n", AdbChoice::NoUsbDevice, ""},
      {"a serial longer than 64", kHeader + std::string(65, 'A') + " device usb:1-1\n", AdbChoice::NoUsbDevice, ""},
      {"two phones on USB", kHeader + kPhone + "ZY22 device usb:1-2 transport_id:4\n", AdbChoice::SeveralUsb, ""},
      {"two phones, one not yet allowed", kHeader + kPhone + "ZY22 unauthorized usb:1-2\n",
       AdbChoice::SeveralUsb, ""},
      {"a second phone offline does not count", kHeader + kPhone + "ZY22 offline usb:1-2\n",
       AdbChoice::Ready, "RF8N31ABCDE"},
      {"offline only", kHeader + "RF8N31ABCDE offline usb:1-1 transport_id:1\n", AdbChoice::NoDevice, ""},
      {"no permissions", kHeader + "RF8N31ABCDE no permissions (user in plugdev group) usb:1-1\n",
       AdbChoice::NoDevice, ""},
      {"empty listing", kHeader + "\n", AdbChoice::NoDevice, ""},
      {"no listing at all", "adb: command not found\n", AdbChoice::NoDevice, ""},
      {"the header alone counts for nothing", "List of devices attached device usb:1-1\n", AdbChoice::NoDevice, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const UsbPhoneChoice choice = ChooseUsbPhone(c.listing.c_str());
    // Compared as integers so that a failure prints readable numbers.
    EXPECT_EQ(int(choice.kind), int(c.kind));
    EXPECT_EQ(choice.serial, c.serial);
  }
  // A null listing is treated like one without devices.
  EXPECT_EQ(int(ChooseUsbPhone(nullptr).kind), int(AdbChoice::NoDevice));
}

TEST(AdbListing, TheLastLookFindsTheSamePhoneReadyOnUsb) {
  const struct {
    const char* what;
    std::string listing;
    // Unlike the first choice, this look is for one known serial, so a second phone does not
    // disturb it: kPhone plus ZY22 is SeveralUsb above but true here. The serial alone is not
    // enough, though. The same name with product: before usb:, or in the unauthorized state, gives
    // false.
    bool listed;
  } cases[] = {
      {"still there", kHeader + kEmulator + kPhone, true},
      {"gone", kHeader + kEmulator, false},
      {"another phone now", kHeader + "ZY22 device usb:1-2\n", false},
      {"the name now an emulator's line", kHeader + "RF8N31ABCDE device product:x usb:1-1\n", false},
      {"no longer allowed", kHeader + "RF8N31ABCDE unauthorized usb:1-1\n", false},
      {"a second phone beside it", kHeader + kPhone + "ZY22 device usb:1-2\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ListsReadyUsbPhone(c.listing.c_str(), "RF8N31ABCDE"), c.listed);
  }
}
