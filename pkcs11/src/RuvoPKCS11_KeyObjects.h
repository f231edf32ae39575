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

// Empties the slot's object list before a new fetch; the objects of the last list go to
// `cache`, for the fetch to take back if the list has not changed.
void ReleaseKeyObjects(std::vector<OBJECT_INFO>& objects, OBJECT_CACHE& cache);

// The objects of a fetched list: those kept in `cache` when the list is the one they were
// built from, byte for byte; else built anew (BuildKeyObjects). False: malformed, none.
bool ObjectsForList(std::vector<uint8_t>&& list, OBJECT_CACHE& cache,
                    std::vector<OBJECT_INFO>& objects);

// The certificate fetch: asks the service for the list and builds the objects (or takes
// them back from `cache`). CKR_OK or CKR_FUNCTION_FAILED (then the list stays empty).
CK_RV GetKeyObjects(std::vector<OBJECT_INFO>& objects, CK_ULONG& count, OBJECT_CACHE& cache);

// The record with that handle in the slot's object list, or none.
OBJECT_INFO* GetTokenObject(SLOT& slot, CK_OBJECT_HANDLE handle);
