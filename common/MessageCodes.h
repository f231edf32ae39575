// SPDX-License-Identifier: LGPL-2.1-or-later
// Message codes of the phone link and the local service link, and the transport kinds.
#pragma once
#include <cstdint>

namespace tolvane {

constexpr uint32_t CMD_GET_CERTIFICATES = 0xF1;
constexpr uint32_t CMD_SIGN = 0xF2;
constexpr uint32_t STATUS_PIN_REQUIRED = 0xF3;
constexpr uint32_t STATUS_CONFIRM_REQUIRED = 0xF4;
constexpr uint32_t STATUS_READY = 0xF5;
constexpr uint32_t STATUS_CARD_ABSENT = 0xF6;
constexpr uint32_t CMD_LOGIN = 0xF7;
constexpr uint32_t CMD_CLOSE = 0xF8;
constexpr uint32_t PIN_FROM_CLIENT = 0xFE;
constexpr uint32_t CMD_PROBE = 0;

constexpr uint32_t INTERFACE_USB = 241;
constexpr uint32_t INTERFACE_WIFI = 242;

// Certificate records of this type stay with the wizard and are never handed to the module.
constexpr uint8_t CERT_TYPE_PRIVATE = 0xC1;

}  // namespace tolvane
