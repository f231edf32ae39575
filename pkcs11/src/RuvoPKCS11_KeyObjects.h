// The token's objects: fetched from the service as a certificate list, three objects per
// certificate (public key 3i+1, private key 3i+2, certificate 3i+3).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pk11_globaldata.h"

// Builds the objects of one certificate list body. A body whose entries run past its end is
// refused as a whole (false, nothing built); a certificate that does not parse or holds no
// RSA key is left out and the others keep their places in order.
bool BuildKeyObjects(const uint8_t* body, size_t size, std::vector<OBJECT_INFO>& objects);

// The certificate fetch: asks the service for the list and builds the objects.
// CKR_OK or CKR_FUNCTION_FAILED (then the list stays empty).
CK_RV GetKeyObjects(std::vector<OBJECT_INFO>& objects, CK_ULONG& count);

// The record with that handle in the slot's object list, or none.
OBJECT_INFO* GetTokenObject(SLOT& slot, CK_OBJECT_HANDLE handle);
