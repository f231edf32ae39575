// SPDX-License-Identifier: LGPL-2.1-or-later
// The signature conversation with the service (command 0xF2, PIN from the client), run
// without the module lock: it touches no module state. The PIN is asked for only when the
// service asks for it, so that the check "no signature without a cached PIN" is made at the
// moment of sending.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "SecureBytes.h"
#include "pk11_cryptoki.h"

struct SignatureRequest {
  std::vector<uint8_t> label;  // the key's CKA_LABEL, narrow text
  std::vector<uint8_t> data;   // what the card signs
  CK_ULONG signatureLength = 0;  // the key's modulus length: the only length accepted
};

// Fills `pin` with the cached PIN and `generation` with the cache's generation; false when
// no PIN is cached (the exchange then gives up without sending one).
using PinSource = std::function<bool(tolvane::SecureBytes& pin, size_t& length, uint64_t& generation)>;

struct SignatureOutcome {
  CK_RV rv = CKR_FUNCTION_FAILED;
  // What the card said of the PIN it was given (generation `pinGeneration`).
  bool pinAccepted = false;
  bool pinRefused = false;  // wrong PIN
  bool pinBlocked = false;
  uint32_t triesLeft = 0;
  bool triesKnown = false;
  uint64_t pinGeneration = 0;
};

// Carries out one signature. CKR_OK: `signature` holds signatureLength bytes. Otherwise:
// CKR_FUNCTION_FAILED (no service, a broken or unexpected conversation, a refused or blocked
// PIN, a signature of another length), CKR_USER_NOT_LOGGED_IN (no PIN cached when the
// service asked for it; nothing sent), CKR_FUNCTION_CANCELED (the user refused), or the
// service's own code from a failure reply, passed on unchanged. The connection is closed
// on every path.
SignatureOutcome RunSignatureExchange(const SignatureRequest& request, const PinSource& pinSource,
                                      uint8_t* signature);
