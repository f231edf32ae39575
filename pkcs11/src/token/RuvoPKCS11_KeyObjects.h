// SPDX-License-Identifier: LGPL-2.1-or-later
// The token's objects: fetched from the service as a certificate list, three objects per
// certificate (public key 3i+1, private key 3i+2, certificate 3i+3).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "token/RuvoPKCS11_StateRecords.h"

// Builds the objects of one certificate list body. A body whose entries run past its end is
// refused as a whole (false, nothing built); a certificate that does not parse or holds no
// RSA key is left out and the others keep their places in order.
bool BuildKeyObjects(const uint8_t* body, size_t size, std::vector<OBJECT_INFO>& objects);

// Empties the slot's object list before a new fetch; the objects of the last list go to
// `cache`, for the fetch to take back if the list has not changed.
void ReleaseKeyObjects(std::vector<OBJECT_INFO>& objects, OBJECT_CACHE& cache);

// The objects of a fetched list: those kept in `cache` when the list is the one they were
// built from, byte for byte; else built anew (BuildKeyObjects). False: malformed, none.
bool ObjectsForList(std::vector<uint8_t>&& list, OBJECT_CACHE& cache,
                    std::vector<OBJECT_INFO>& objects);

// Asks the service for the certificate list: CKR_OK with the body, or CKR_FUNCTION_FAILED
// (no service, a failure reply, a length beyond any list, a short body) with `body` empty;
// `refused` tells a failure reply from the rest. Touches no module state.
CK_RV FetchCertificateList(std::vector<uint8_t>& body, bool& refused);

// The record with that handle in the slot's object list, or none.
OBJECT_INFO* GetTokenObject(SLOT& slot, CK_OBJECT_HANDLE handle);
