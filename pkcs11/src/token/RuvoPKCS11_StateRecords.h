// SPDX-License-Identifier: LGPL-2.1-or-later
// The records the module's state is made of (objects, sessions, the slot, the module-wide
// record) and the one state of the process, `cryptokiMain`. Everything in them is protected
// by the module lock.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "link/RuvoPKCS11_ServiceLink.h"
#include "pk11_cryptoki.h"
#include "token/RuvoPKCS11_PinCache.h"
#include "token/RuvoPKCS11_SignatureDigest.h"

constexpr size_t kMaxFoundObjects = 20;
// foundCount once a search has handed out all it will.
constexpr CK_ULONG kSearchFinished = ~CK_ULONG(0);

// One attribute whose value the record owns; an empty value reads as length 0.
struct OwnedAttribute {
  CK_ATTRIBUTE_TYPE type = 0;
  std::vector<uint8_t> bytes;
};
using AttributeList = std::vector<OwnedAttribute>;

struct OBJECT_INFO {
  CK_OBJECT_HANDLE handle = 0;
  AttributeList attributes;
};

// The objects built from the last certificate list: every search fetches the list again, and
// while it comes byte for byte as before its objects are given back instead of parsing every
// certificate again (same bytes, same objects, same handles).
struct OBJECT_CACHE {
  std::vector<uint8_t> list;         // the list the objects were built from
  bool handedOut = false;            // the slot's object list holds them
  bool kept = false;                 // `objects` holds them
  std::vector<OBJECT_INFO> objects;  // kept while a search fetches the list again
};

// A session record.
struct SESSION {
  bool inUse = false;
  // Tells this opening of the record from any earlier or later one: an entry point that let
  // go of the lock for an exchange finds out on its return whether its session is still the
  // one it left.
  uint64_t serial = 0;
  // An exchange of this session is under way without the lock (a login or a signature):
  // the session's login and signing state is that exchange's until it returns.
  bool busy = false;
  CK_STATE state = CKS_RO_PUBLIC_SESSION;
  CK_VOID_PTR pApplication = nullptr;
  CK_NOTIFY Notify = nullptr;
  CK_SESSION_HANDLE handle = 0;
  CK_ULONG deviceError = 0;

  // Search.
  AttributeList findTemplate;
  bool findActive = false;
  CK_OBJECT_HANDLE foundObjects[kMaxFoundObjects] = {};
  CK_ULONG foundCount = 0;

  // Signing.
  bool singlePart = false;
  bool singlePartDataTaken = false;  // C_Sign's data is in: its second call brings it again
  bool signActive = false;
  CK_MECHANISM_TYPE mechanism = CKM_RSA_PKCS;
  std::vector<uint8_t> keyLabel;
  CK_ULONG signatureLength = 0;
  std::vector<uint8_t> signData;  // CKM_RSA_PKCS: the data as given
  SignatureDigest digest;         // the hash-and-sign mechanisms: the running hash

  // The login connection this session keeps while the service waits for another PIN.
  ServiceLink loginLink;
};

struct SLOT {
  CK_FLAGS tokenFlags = 0;
  bool tokenPresent = false;
  // A closed record stays in the list, free, and is reused: its handle is its position + 1.
  std::vector<std::unique_ptr<SESSION>> sessions;
  CK_ULONG sessionCount = 0;
  std::vector<OBJECT_INFO> objects;
  OBJECT_CACHE objectCache;
};

// The module's state, `initialized` included; C_Initialize and C_Finalize change it under
// the initialization lock of pk11_generalpurpose as well. `mutex` and the lock functions
// record what C_Initialize installed.
struct MODULE_STATE {
  bool initialized = false;
  CK_CREATEMUTEX CreateMutex = nullptr;
  CK_DESTROYMUTEX DestroyMutex = nullptr;
  CK_LOCKMUTEX LockMutex = nullptr;
  CK_UNLOCKMUTEX UnlockMutex = nullptr;
  SLOT slot;
  CK_ULONG objectCount = 0;
  PinCache pin;
  bool loggedIn = false;
  CK_VOID_PTR mutex = nullptr;
};

// Never destroyed: an application may call C_Finalize from an exit handler that runs after
// the module's static destructors. Defined with the constant records (pk11_globaldata).
extern MODULE_STATE& cryptokiMain;
