// SPDX-License-Identifier: LGPL-2.1-or-later
// Result codes shared by the wizard, its service and the phone link.
#pragma once
#include <cstdint>

namespace tolvane {

constexpr uint32_t RESULT_OK = 0;
constexpr uint32_t RESULT_INVALID_DATA = 13;
constexpr uint32_t RESULT_VERSION_MISMATCH = 60;
constexpr uint32_t RESULT_NO_DEVICE = 1167;
constexpr uint32_t RESULT_FAIL = 0x80004005;
constexpr uint32_t RESULT_NO_MEMORY = 0x8009000E;
constexpr uint32_t RESULT_NOT_CONNECTED = 0x80090030;
constexpr uint32_t RESULT_CANCELLED = 0x80090036;
constexpr uint32_t RESULT_CERT_REVOKED = 0x80090351;
constexpr uint32_t RESULT_CERT_UNVERIFIED = 0x80090353;
constexpr uint32_t RESULT_CERT_EXPIRED = 0x80090355;
constexpr uint32_t STATUS_ACCEPTED = 0x80100000;
constexpr uint32_t STATUS_PHONE_ABORT = 0x8010001F;
constexpr uint32_t STATUS_WRONG_PIN = 0x8010002A;
constexpr uint32_t STATUS_PIN_BLOCKED = 0x8010006C;
constexpr uint32_t RESULT_NO_ADDRESS = 0xFFFFFFFF;

// Problems with the USB key-agreement key file ($HOME/tolvane_ecdh.key).
// Outside both the system error numbers and the HRESULT-style codes above.
constexpr uint32_t RESULT_KEYFILE_MISSING = 0xA0000001;
constexpr uint32_t RESULT_KEYFILE_UNREADABLE = 0xA0000002;
constexpr uint32_t RESULT_KEYFILE_TOO_OPEN = 0xA0000003;
constexpr uint32_t RESULT_KEYFILE_MALFORMED = 0xA0000004;

// Refusals of a peer or a resource that another local user holds, and the service's start.
// Same range as the key-file codes, away from them.
// The rendezvous socket's path exists and belongs to another user: the service cannot bind it.
constexpr uint32_t RESULT_SERVICE_PATH_TAKEN = 0xA0000101;
// The service's listener could not start for any other reason.
constexpr uint32_t RESULT_SERVICE_NOT_STARTED = 0xA0000102;
// "adb forward" ended with a failure: no port leads to the phone.
constexpr uint32_t RESULT_ADB_FORWARD_FAILED = 0xA0000103;
// The listener on the forwarded USB port belongs to another user (or to nobody we can tell).
constexpr uint32_t RESULT_USB_PORT_FOREIGN = 0xA0000104;
// The adb server's listener belongs to another user.
constexpr uint32_t RESULT_ADB_SERVER_FOREIGN = 0xA0000105;

// Which phone a USB pairing may use: only one on a USB cable (never an emulator or a
// network device that any local user can make the shared adb server list).
// No device of the listing is on a USB cable (only emulators or network devices).
constexpr uint32_t RESULT_ADB_NO_USB_PHONE = 0xA0000201;
// More than one phone on a USB cable: which one the user means cannot be told.
constexpr uint32_t RESULT_ADB_SEVERAL_USB_PHONES = 0xA0000202;
// The chosen phone was no longer listed on USB (or the server no longer ours) just before
// the key agreement.
constexpr uint32_t RESULT_ADB_USB_PHONE_GONE = 0xA0000203;

// The oldest phone app version that is refused.
constexpr uint32_t kLastRefusedPeerVersion = 42;

}  // namespace tolvane
