// SPDX-License-Identifier: LGPL-2.1-or-later
// The signing mechanisms the module really performs. CKM_RSA_PKCS signs the data as the
// application gives it (an encoded DigestInfo); the hash-and-sign mechanisms hash the data
// here, wrap the hash in its DigestInfo and send that, the same request the card signs for
// CKM_RSA_PKCS. Everything else is refused before the service hears of it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "pk11_cryptoki.h"

struct SIGN_MECHANISM {
  CK_MECHANISM_TYPE type;
  const char* digestName;         // OpenSSL's name of the hash; null for CKM_RSA_PKCS
  const uint8_t* digestInfoPrefix;  // the DER DigestInfo up to the hash value
  size_t digestInfoPrefixLength;
  size_t digestLength;
  CK_FLAGS flags;                 // as C_GetMechanismInfo reports them
};

// Key sizes of the card's RSA keys, for C_GetMechanismInfo.
constexpr CK_ULONG kMechanismMinKeyBits = 1024;
constexpr CK_ULONG kMechanismMaxKeyBits = 3072;

// The mechanisms in the order C_GetMechanismList reports them (CKM_RSA_PKCS first).
const SIGN_MECHANISM* SignMechanisms(size_t& count);

// The mechanism of that type, or null when the module does not perform it.
const SIGN_MECHANISM* FindSignMechanism(CK_MECHANISM_TYPE type);
