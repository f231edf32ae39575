// SPDX-License-Identifier: LGPL-2.1-or-later
// The longest body each length word from outside may announce. Every reader of such a
// word takes its limit from here (through ReceiveFrame / ReceiveFrameBody), so that no
// peer can make us allocate or wait for more than these.
#pragma once
#include <cstdint>

namespace tolvane {

// The phone's WiFi announcement: read before anything is authenticated, from any host on
// the network. A real one is an address, a version and a device description (under 300 bytes).
constexpr uint32_t kMaxWifiAnnouncement = 4096;

// The phone's USB hello: a version, a description and two curve coordinates.
constexpr uint32_t kMaxUsbHello = 4096;

// An encrypted frame of the phone: a card's certificates take a few kilobytes.
constexpr uint32_t kMaxPhoneFrame = 1u << 20;

// A frame the PC sends the phone, as the simulated phone reads it: a signature request
// carries at most one request payload; the bound leaves room to spare.
constexpr uint32_t kMaxPcFrame = 16u << 20;

// The label and data of one module request: a label and a digest.
constexpr uint32_t kMaxRequestPayload = 1u << 20;

// The certificate list the service hands the module.
constexpr uint32_t kMaxCertificateList = 16u << 20;

}  // namespace tolvane
