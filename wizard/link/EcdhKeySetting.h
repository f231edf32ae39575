// SPDX-License-Identifier: LGPL-2.1-or-later
// The setting ECDH_PRIVATEKEY_VALUE: the PC's P-256 private scalar for the USB key
// agreement, kept in $HOME/tolvane_ecdh.key (beside the settings file) as 64 hexadecimal
// digits, optionally followed by one line feed. scripts/make-ecdh-key.sh makes such a file.
// The file is used only if it is a regular file of our own user that neither group nor
// others may read or write; its contents are never logged, shown or copied elsewhere.
#pragma once
#include <cstdint>
#include <string>

#include "SecureBytes.h"

constexpr const char kEcdhKeyFileName[] = "tolvane_ecdh.key";

// "$HOME/tolvane_ecdh.key"; empty when HOME is not set.
std::string EcdhKeyFilePath();

// Reads the scalar (32 bytes into `scalar`) from `path`. Returns 0 or one of
// RESULT_KEYFILE_MISSING (no such file, or no HOME), RESULT_KEYFILE_UNREADABLE (cannot be
// opened or read, a symbolic link, not a regular file), RESULT_KEYFILE_TOO_OPEN (another
// owner, or group/others may read or write it), RESULT_KEYFILE_MALFORMED (not 64 hex
// digits, or not a private key of the curve). `scalar` is left empty on failure.
uint32_t ReadEcdhPrivateKey(const std::string& path, tolvane::SecureBytes& scalar);
uint32_t ReadEcdhPrivateKey(tolvane::SecureBytes& scalar);
