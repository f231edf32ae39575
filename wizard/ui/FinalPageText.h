// SPDX-License-Identifier: LGPL-2.1-or-later
// The texts of the final page for each outcome of pairing.
#pragma once
#include <cstdint>
#include <string>

// Where the expired and revoked texts send the user for more information.
constexpr const char kInformationAddress[] = "https://www.kesaelectronico.es/renovacion";

// The USB key-agreement key file as the user sees it: $HOME/tolvane_ecdh.key.
std::string KeyFilePath();

// The text of the message label for a non-zero outcome; any code without a text of its
// own gives the unexpected-error text with the code in hexadecimal.
std::string FinalMessageText(uint32_t code);
