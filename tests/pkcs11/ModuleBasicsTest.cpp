// SPDX-License-Identifier: LGPL-2.1-or-later
// Function table, initialization, library, slot, token and mechanism information, sessions
// and the trace names: everything that needs no conversation with the service.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ModuleFixture.h"
#include "RuvoPKCS11_TraceNames.h"
#include "ScriptedService.h"

using namespace pkcs11test;

namespace {

// Exercises the module mostly in-process, through its C_ calls and the global cryptokiMain, and
// once as a shared library opened with dlopen. The names below are in the order of the pointers in
// CK_FUNCTION_LIST, and the first test compares them position by position, so an entry may not be
// moved. Module state is shared by the whole process: plain TESTs call C_Initialize and C_Finalize
// themselves and must leave the module finalized, while the fixture does so for the others.
// Fixture tests start with no service socket, and those that need a service create a
// ScriptedService in their body.
const char* const kStandardOrder[] = {
    "C_Initialize", "C_Finalize", "C_GetInfo", "C_GetFunctionList", "C_GetSlotList",
    "C_GetSlotInfo", "C_GetTokenInfo", "C_GetMechanismList", "C_GetMechanismInfo", "C_InitToken",
    "C_InitPIN", "C_SetPIN", "C_OpenSession", "C_CloseSession", "C_CloseAllSessions",
    "C_GetSessionInfo", "C_GetOperationState", "C_SetOperationState", "C_Login", "C_Logout",
    "C_CreateObject", "C_CopyObject", "C_DestroyObject", "C_GetObjectSize", "C_GetAttributeValue",
    "C_SetAttributeValue", "C_FindObjectsInit", "C_FindObjects", "C_FindObjectsFinal",
    "C_EncryptInit", "C_Encrypt", "C_EncryptUpdate", "C_EncryptFinal", "C_DecryptInit",
    "C_Decrypt", "C_DecryptUpdate", "C_DecryptFinal", "C_DigestInit", "C_Digest",
    "C_DigestUpdate", "C_DigestKey", "C_DigestFinal", "C_SignInit", "C_Sign", "C_SignUpdate",
    "C_SignFinal", "C_SignRecoverInit", "C_SignRecover", "C_VerifyInit", "C_Verify",
    "C_VerifyUpdate", "C_VerifyFinal", "C_VerifyRecoverInit", "C_VerifyRecover",
    "C_DigestEncryptUpdate", "C_DecryptDigestUpdate", "C_SignEncryptUpdate",
    "C_DecryptVerifyUpdate", "C_GenerateKey", "C_GenerateKeyPair", "C_WrapKey", "C_UnwrapKey",
    "C_DeriveKey", "C_SeedRandom", "C_GenerateRandom", "C_GetFunctionStatus", "C_CancelFunction",
    "C_WaitForSlotEvent"};

// The environment variable wins at run time over the path compiled in, so the same test binary can
// check a module in another build directory.
std::string ModulePath() {
  const char* dir = std::getenv("TOLVANE_BUILD_DIR");
  return dir ? std::string(dir) + "/pkcs11/libtolvanepkcs11.so.0" : std::string(TOLVANE_PKCS11_MODULE);
}

}  // namespace

TEST(Pkcs11FunctionTable, SharedModuleExportsAll68InTheStandardOrderAtVersion2_64) {
  // RTLD_NOW makes an unresolved symbol fail here instead of at a later call, and RTLD_LOCAL keeps
  // the library's names apart from the copy of the module this test calls directly.
  void* lib = dlopen(ModulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
  ASSERT_NE(getList, nullptr);
  EXPECT_EQ(getList(nullptr), CKR_ARGUMENTS_BAD);
  CK_FUNCTION_LIST_PTR list = nullptr;
  ASSERT_EQ(getList(&list), CKR_OK);
  EXPECT_EQ(list->version.major, 2);
  // The same number as the 0x40 that C_GetInfo reports as its minor version.
  EXPECT_EQ(list->version.minor, 64);

  static_assert(sizeof(kStandardOrder) / sizeof(kStandardOrder[0]) == 68, "68 functions");
  // The pointers begin after the version field and its padding, hence offsetof. Entry i lies i
  // pointers further on: C_Login, at index 18, is 144 bytes from C_Initialize where pointers have
  // 8 bytes.
  const auto* entries = reinterpret_cast<const char*>(list) + offsetof(CK_FUNCTION_LIST, C_Initialize);
  for (size_t i = 0; i < 68; ++i) {
    void* entry = nullptr;
    // Copies the bytes of the function pointer, which avoids reading it through an unrelated
    // pointer type.
    std::memcpy(&entry, entries + i * sizeof(void*), sizeof(void*));
    EXPECT_EQ(entry, dlsym(lib, kStandardOrder[i])) << kStandardOrder[i] << " at " << i;
    // Needed besides the comparison: a function absent from both the table and the exports would
    // compare equal as null.
    EXPECT_NE(entry, nullptr) << kStandardOrder[i];
  }
  // The last of 68 pointers has index 67; this shows that the structure has no gap or extra member
  // between the first and the last.
  EXPECT_EQ(offsetof(CK_FUNCTION_LIST, C_WaitForSlotEvent),
            offsetof(CK_FUNCTION_LIST, C_Initialize) + 67 * sizeof(void*));
  // Nothing but the C_ names leaves the module.
  EXPECT_EQ(dlsym(lib, "GetSecureSocket"), nullptr);
  // A C++ function is exported under its mangled name, so looking up the plain name alone would
  // not notice it.
  EXPECT_EQ(dlsym(lib, "_Z15GetSecureSocketPiRK15ConnectSchedule"), nullptr);
  dlclose(lib);
}

namespace {

// The callbacks report success, so a module that used them would carry on normally; only this
// counter gives it away.
int applicationLockCalls = 0;
CK_RV AppCreate(CK_VOID_PTR_PTR) { ++applicationLockCalls; return CKR_OK; }
// Destroying, locking and unlocking share one signature, so one function stands in for all three.
CK_RV AppOther(CK_VOID_PTR) { ++applicationLockCalls; return CKR_OK; }

struct InitCase {
  const char* what;
  CK_FLAGS flags;
  int lockFunctions;  // 0 none, 1 only CreateMutex, 4 all four
  bool reserved;
  CK_RV expected;
};

}  // namespace

TEST(Pkcs11Initialize, ArgumentTable) {
  // An incomplete set of lock functions is refused whatever the flags. A complete set is accepted
  // only together with CKF_OS_LOCKING_OK, and even then the functions are not called; alone it
  // gives CKR_CANT_LOCK, since the module will not use them.
  const InitCase cases[] = {
      {"os locking, no functions", CKF_OS_LOCKING_OK, 0, false, CKR_OK},
      {"os locking and application functions", CKF_OS_LOCKING_OK, 4, false, CKR_OK},
      {"firefox's flags", CKF_OS_LOCKING_OK | CKF_LIBRARY_CANT_CREATE_OS_THREADS, 0, false, CKR_OK},
      {"application functions only", 0, 4, false, CKR_CANT_LOCK},
      {"only CreateMutex", 0, 1, false, CKR_ARGUMENTS_BAD},
      {"only CreateMutex with os locking", CKF_OS_LOCKING_OK, 1, false, CKR_ARGUMENTS_BAD},
      {"pReserved set", CKF_OS_LOCKING_OK, 0, true, CKR_ARGUMENTS_BAD},
      {"nothing at all", 0, 0, false, CKR_OK},
  };
  for (const InitCase& c : cases) {
    SCOPED_TRACE(c.what);
    applicationLockCalls = 0;
    CK_C_INITIALIZE_ARGS args{};
    if (c.lockFunctions >= 1) args.CreateMutex = AppCreate;
    // With a value of 1 the other three pointers stay null from the initializer above, which makes
    // the set incomplete.
    if (c.lockFunctions == 4) {
      args.DestroyMutex = AppOther;
      args.LockMutex = AppOther;
      args.UnlockMutex = AppOther;
    }
    args.flags = c.flags;
    int dummy = 0;
    if (c.reserved) args.pReserved = &dummy;
    EXPECT_EQ(C_Initialize(&args), c.expected);
    CK_INFO info{};
    // Shows whether the initialization took effect: a refused C_Initialize must leave the module
    // uninitialized.
    EXPECT_EQ(C_GetInfo(&info), c.expected == CKR_OK ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED);
    CK_SESSION_HANDLE h = 0;
    if (c.expected == CKR_OK) {
      // Opening a session gives the module an occasion to lock, so that the counter check below
      // means something.
      EXPECT_EQ(C_OpenSession(kSlotId, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
    }
    // Also brings the module back to its uninitialized state for the next row.
    EXPECT_EQ(C_Finalize(nullptr), c.expected == CKR_OK ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(applicationLockCalls, 0);
  }
}

TEST(Pkcs11Initialize, NullArgumentsWorkWithoutLockAndASecondInitializerLeavesTheStateAlone) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  // Null arguments are the caller's promise to use one thread only, so no lock is set up.
  EXPECT_EQ(cryptokiMain.LockMutex, nullptr);
  CK_SESSION_HANDLE h = 0;
  for (int i = 0; i < 3; ++i) C_OpenSession(kSlotId, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
  EXPECT_EQ(h, 3u);
  // Another library of the same process initialises the module too: the first one's
  // sessions and its (absent) lock stay as they were.
  CK_C_INITIALIZE_ARGS args{};
  // Asks for locking on purpose: if the second call were wrongly carried out, a mutex would appear
  // and the check below would see it.
  args.flags = CKF_OS_LOCKING_OK;
  EXPECT_EQ(C_Initialize(&args), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  EXPECT_EQ(C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  EXPECT_EQ(cryptokiMain.mutex, nullptr);
  CK_SESSION_INFO si{};
  EXPECT_EQ(C_GetSessionInfo(3, &si), CKR_OK);
  EXPECT_EQ(C_OpenSession(kSlotId, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
  // Handle 4 follows the three sessions opened before, so the refused calls have not emptied the
  // list.
  EXPECT_EQ(h, 4u);
  int reserved = 0;
  // The argument is reserved and must be null; the refusal comes before anything is torn down.
  EXPECT_EQ(C_Finalize(&reserved), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_GetSessionInfo(1, &si), CKR_OK) << "still usable after a refused C_Finalize";
  EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(C_GetSessionInfo(1, &si), CKR_CRYPTOKI_NOT_INITIALIZED);
  // After C_Finalize the module starts afresh.
  ASSERT_EQ(C_Initialize(&args), CKR_OK);
  EXPECT_NE(cryptokiMain.mutex, nullptr);
  EXPECT_EQ(C_OpenSession(kSlotId, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
  // Numbering starts at 1 again because C_Finalize dropped the earlier sessions.
  EXPECT_EQ(h, 1u);
  EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
}

TEST(Pkcs11Info, BeforeInitializeThenBlankPaddedTexts) {
  CK_INFO info{};
  // Relies on every earlier test in the process having finalized the module.
  EXPECT_EQ(C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
  ASSERT_EQ(C_GetInfo(&info), CKR_OK);
  // The field is 32 characters wide, filled up with blanks and without a terminator: 8 characters
  // of text and 24 blanks. Text() therefore reads by width, not up to a null.
  EXPECT_EQ(Text(info.manufacturerID, 32), "OTV-BREK" + std::string(24, ' '));
  EXPECT_EQ(Text(info.libraryDescription, 32), "Cryptoki Tolvane v3.0" + std::string(11, ' '));
  EXPECT_EQ(info.cryptokiVersion.major, 2);
  EXPECT_EQ(info.cryptokiVersion.minor, 0x40);
  EXPECT_EQ(info.libraryVersion.major, 1);
  EXPECT_EQ(info.libraryVersion.minor, 1);
  EXPECT_EQ(info.flags, 0u);
  C_Finalize(nullptr);
}

TEST(Pkcs11NotSupported, AnswerAtOnceBeforeAndAfterInitialize) {
  // The first round shows that the answer is not CKR_CRYPTOKI_NOT_INITIALIZED, the second that it
  // stays the same on an initialized module, although session 1 was never opened and some
  // arguments are null.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "before C_Initialize" : "after C_Initialize");
    if (round == 1) {
      ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    }
    CK_BYTE data[4] = {};
    CK_ULONG n = sizeof(data);
    CK_SLOT_ID slot = 0;
    EXPECT_EQ(C_Encrypt(1, data, 4, data, &n), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(C_GenerateRandom(1, data, 4), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(C_WaitForSlotEvent(0, &slot, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(C_VerifyInit(1, nullptr, 1), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(C_GetFunctionStatus(1), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(C_CancelFunction(1), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(C_SetPIN(1, nullptr, 0, nullptr, 0), CKR_FUNCTION_NOT_SUPPORTED);
  }
  C_Finalize(nullptr);
}

// Removes a socket path that may be left from another test, so that probes for the token find
// nobody. A ScriptedService made in a test body comes after this step and is not affected by it.
class Pkcs11SlotAndToken : public ModuleTest {
 protected:
  void SetUp() override {
    ::unlink(tolvane::kRendezvousSocketPath);  // no service
    ModuleTest::SetUp();
  }
};

TEST_F(Pkcs11SlotAndToken, SlotListAndInfoWithoutService) {
  // Starts at a wrong number so that the 1 below must have been written by the call.
  CK_ULONG n = 99;
  EXPECT_EQ(C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 0u);
  // Asked for slots with a token, an absent token lists nothing, whatever the buffer.
  CK_SLOT_ID slots[2] = {7, 7};
  n = 0;
  EXPECT_EQ(C_GetSlotList(CK_TRUE, slots, &n), CKR_OK);
  EXPECT_EQ(n, 0u);
  n = 2;
  EXPECT_EQ(C_GetSlotList(CK_TRUE, slots, &n), CKR_OK);
  EXPECT_EQ(n, 0u);
  // The buffer still holds its marker 7, so nothing was written to it.
  EXPECT_EQ(slots[0], 7u);
  // Asked for every slot, the slot is there without a service.
  n = 0;
  // A buffer that is too small still gets the needed count, so the caller can allocate and ask
  // again.
  EXPECT_EQ(C_GetSlotList(CK_FALSE, slots, &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 1u);
  n = 2;
  EXPECT_EQ(C_GetSlotList(CK_FALSE, slots, &n), CKR_OK);
  EXPECT_EQ(n, 1u);
  // Written as a number, not as kSlotId, so that a changed slot ID is noticed here.
  EXPECT_EQ(slots[0], 0x5255564Fu);
  EXPECT_EQ(C_GetSlotList(CK_FALSE, slots, nullptr), CKR_ARGUMENTS_BAD);

  CK_SLOT_INFO si{};
  ASSERT_EQ(C_GetSlotInfo(kSlotId, &si), CKR_OK);
  // CKF_TOKEN_PRESENT is missing because no service answers.
  EXPECT_EQ(si.flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
  EXPECT_EQ(Text(si.slotDescription, 64), "Tolvane v3.0 Slot" + std::string(47, ' '));
  EXPECT_EQ(Text(si.manufacturerID, 32), "OTV-BREK" + std::string(24, ' '));
  EXPECT_EQ(si.hardwareVersion.major, 1);
  EXPECT_EQ(si.firmwareVersion.major, 1);
  EXPECT_EQ(C_GetSlotInfo(kSlotId + 1, &si), CKR_SLOT_ID_INVALID);
  // Both arguments are wrong, and the null pointer is reported: it is checked before the slot ID.
  EXPECT_EQ(C_GetSlotInfo(kSlotId + 1, nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(Pkcs11SlotAndToken, ProbeSeesTheServiceAndSendsAnEmptyHeader) {
  ScriptedService service;
  ASSERT_TRUE(service.Ok());
  CK_ULONG n = 0;
  EXPECT_EQ(C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 1u);
  CK_SLOT_ID slot = 0;
  n = 0;
  // A present token changes the answer for a zero-sized buffer: without a service the same call
  // lists nothing and succeeds, here it asks for room for one slot.
  EXPECT_EQ(C_GetSlotList(CK_TRUE, &slot, &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(C_GetSlotList(CK_TRUE, &slot, &n), CKR_OK);
  EXPECT_EQ(slot, kSlotId);
  CK_SLOT_INFO si{};
  ASSERT_EQ(C_GetSlotInfo(kSlotId, &si), CKR_OK);
  EXPECT_EQ(si.flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | CKF_TOKEN_PRESENT);
  EXPECT_TRUE(cryptokiMain.slot.tokenPresent);
  // Four probes: three calls of C_GetSlotList with CK_TRUE and one of C_GetSlotInfo. Each makes a
  // connection of its own, and no earlier result is reused.
  ASSERT_TRUE(service.WaitCompleted(4));
  auto headers = service.DefaultHeaders();
  ASSERT_EQ(headers.size(), 4u);
  for (const auto& h : headers) {
    EXPECT_EQ(h.command, 0u);
    EXPECT_EQ(h.pinMode, 0u);
    EXPECT_EQ(h.labelLength, 0u);
    EXPECT_EQ(h.dataLength, 0u);
  }
}

TEST_F(Pkcs11SlotAndToken, TokenInfo) {
  CK_TOKEN_INFO t{};
  EXPECT_EQ(C_GetTokenInfo(kSlotId, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_GetTokenInfo(7, &t), CKR_SLOT_ID_INVALID);
  ASSERT_EQ(C_GetTokenInfo(kSlotId, &t), CKR_OK);
  EXPECT_EQ(Text(t.label, 32), "Tolvane Token" + std::string(19, ' '));
  // This text has blanks around the hyphen, unlike the manufacturer of the library and of the
  // slot: 10 characters and 22 blanks.
  EXPECT_EQ(Text(t.manufacturerID, 32), "OTV - BREK" + std::string(22, ' '));
  EXPECT_EQ(Text(t.model, 16), "Ruvo v3.0" + std::string(7, ' '));
  EXPECT_EQ(Text(t.serialNumber, 16), std::string(16, '0'));
  EXPECT_EQ(Text(t.utcTime, 16), std::string(16, '0'));
  // The value without PIN warnings, as no login has been tried since C_Initialize.
  EXPECT_EQ(t.flags, 0x40Eu);
  EXPECT_EQ(t.ulMaxSessionCount, CK_UNAVAILABLE_INFORMATION);
  // The fixture initializes the module but opens no session.
  EXPECT_EQ(t.ulSessionCount, 0u);
  EXPECT_EQ(t.ulRwSessionCount, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(t.ulFreePrivateMemory, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(t.ulMaxPinLen, 8u);
  EXPECT_EQ(t.ulMinPinLen, 8u);
  EXPECT_EQ(t.hardwareVersion.major, 3);
  EXPECT_EQ(t.firmwareVersion.major, 3);
}

TEST_F(Pkcs11SlotAndToken, MechanismListAndInfo) {
  // The order counts: the returned list is compared with this one element by element.
  const CK_MECHANISM_TYPE offered[] = {CKM_RSA_PKCS, CKM_SHA1_RSA_PKCS, CKM_SHA224_RSA_PKCS,
                                       CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS};
  CK_ULONG n = 0xDEADBEEFCAFEULL;  // NSS leaves it uninitialised when it asks for the count
  EXPECT_EQ(C_GetMechanismList(kSlotId, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 6u);
  CK_MECHANISM_TYPE list[8] = {};
  // One short of the six mechanisms: the call must refuse and still report 6.
  n = 5;
  EXPECT_EQ(C_GetMechanismList(kSlotId, list, &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 6u);
  // With room to spare, the count comes back reduced from 8 to the 6 entries written.
  n = 8;
  EXPECT_EQ(C_GetMechanismList(kSlotId, list, &n), CKR_OK);
  EXPECT_EQ(n, 6u);
  EXPECT_TRUE(std::equal(std::begin(offered), std::end(offered), list));
  EXPECT_EQ(C_GetMechanismList(kSlotId + 1, list, &n), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(C_GetMechanismList(kSlotId, list, nullptr), CKR_ARGUMENTS_BAD);

  for (CK_MECHANISM_TYPE type : offered) {
    SCOPED_TRACE(type);
    CK_MECHANISM_INFO mi{};
    ASSERT_EQ(C_GetMechanismInfo(kSlotId, type, &mi), CKR_OK);
    EXPECT_EQ(mi.ulMinKeySize, 1024u);
    EXPECT_EQ(mi.ulMaxKeySize, 3072u);
    // The module hashes but never verifies: the mechanisms it hashes for claim signing only.
    EXPECT_EQ(mi.flags, type == CKM_RSA_PKCS ? 0x2801u : CK_FLAGS(CKF_SIGN));
  }
  CK_MECHANISM_INFO mi{};
  // Close relatives of the offered mechanisms, such as PSS, raw RSA and a bare hash, which must be
  // refused.
  for (CK_MECHANISM_TYPE type : {CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS_PSS, CKM_SHA256_RSA_PKCS_PSS,
                                 CKM_RSA_X_509, CKM_SHA256, CKM_MD5_RSA_PKCS, CKM_ECDSA}) {
    EXPECT_EQ(C_GetMechanismInfo(kSlotId, type, &mi), CKR_MECHANISM_INVALID) << type;
  }
  // With both a wrong slot and a null pointer the pointer is reported first; the next call repeats
  // the wrong slot with a valid pointer.
  EXPECT_EQ(C_GetMechanismInfo(kSlotId + 1, CKM_RSA_PKCS, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_GetMechanismInfo(kSlotId + 1, CKM_RSA_PKCS, &mi), CKR_SLOT_ID_INVALID);
}

using Pkcs11Sessions = Pkcs11SlotAndToken;

TEST_F(Pkcs11Sessions, HandlesAreReusedPositions) {
  EXPECT_EQ(OpenSession(), 1u);
  EXPECT_EQ(OpenSession(), 2u);
  EXPECT_EQ(OpenSession(), 3u);
  EXPECT_EQ(C_CloseSession(2), CKR_OK);
  CK_SESSION_INFO si{};
  // A closed session keeps its place in the list, so handle 2 is known but closed, while 9 never
  // had a record.
  EXPECT_EQ(C_GetSessionInfo(2, &si), CKR_SESSION_CLOSED);
  EXPECT_EQ(C_GetSessionInfo(9, &si), CKR_SESSION_HANDLE_INVALID);
  // C_CloseSession does not make that distinction: a closed handle and an unknown one get the same
  // answer.
  EXPECT_EQ(C_CloseSession(2), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(C_CloseSession(9), CKR_SESSION_HANDLE_INVALID);
  // The freed position is taken before the list grows, so an old handle can come to name a new
  // session. Callers must not keep one after closing it.
  EXPECT_EQ(OpenSession(), 2u);
  ASSERT_EQ(C_GetSessionInfo(2, &si), CKR_OK);
  EXPECT_EQ(si.slotID, kSlotId);
  EXPECT_EQ(si.state, CKS_RO_PUBLIC_SESSION);
  EXPECT_EQ(si.flags, CKF_SERIAL_SESSION);
  EXPECT_EQ(si.ulDeviceError, 0u);
  EXPECT_EQ(C_GetSessionInfo(2, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_CloseAllSessions(kSlotId + 1), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(C_CloseAllSessions(kSlotId), CKR_OK);
  // The records outlive C_CloseAllSessions, hence closed and not invalid.
  EXPECT_EQ(C_GetSessionInfo(1, &si), CKR_SESSION_CLOSED);
  EXPECT_EQ(OpenSession(), 1u);
}

TEST_F(Pkcs11Sessions, OpenSessionChecksInOrder) {
  CK_SESSION_HANDLE h = 0;
  // Slot, flags and handle pointer are all wrong here, and the slot ID is what gets reported.
  EXPECT_EQ(C_OpenSession(kSlotId + 1, 0, nullptr, nullptr, nullptr), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(C_OpenSession(kSlotId, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_OpenSession(kSlotId, 0, nullptr, nullptr, &h), CKR_SESSION_PARALLEL_NOT_SUPPORTED);
  // The token is read-only to this module, so a read-write session is refused even with the serial
  // flag set.
  EXPECT_EQ(C_OpenSession(kSlotId, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h),
            CKR_TOKEN_WRITE_PROTECTED);
}

TEST_F(Pkcs11Sessions, LoginRefusalsThatNeverReachTheService) {
  ScriptedService service;
  ASSERT_TRUE(service.Ok());
  CK_SESSION_HANDLE h = OpenSession();
  CK_UTF8CHAR pin[] = "1234";
  // Only one session is open, so five further on there is no record.
  EXPECT_EQ(C_Login(h + 5, CKU_USER, pin, 4), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(C_Login(h, CKU_SO, pin, 4), CKR_USER_TYPE_INVALID);
  EXPECT_EQ(C_Login(h, CKU_USER, nullptr, 4), CKR_ARGUMENTS_BAD);
  // The service's PIN transfer carries at most 16 bytes.
  CK_UTF8CHAR longPin[22] = "123456789012345678901";
  // 17 is the first length over the limit; 21 is the whole text without its terminator.
  for (CK_ULONG length : {17, 20, 21}) EXPECT_EQ(C_Login(h, CKU_USER, longPin, length), CKR_PIN_LEN_RANGE) << length;
  EXPECT_EQ(C_Logout(h), CKR_USER_NOT_LOGGED_IN);
  // The refusals above are decided inside the module, without any connection that could cost the
  // card a try.
  EXPECT_EQ(service.RequestCount(), 0u);
}

TEST(Pkcs11TraceNames, ResultAndAttributeLines) {
  char buffer[kTraceBufferSize] = {};
  GetCKR_ErrorName("C_Login", 0xA0, buffer);
  EXPECT_STREQ(buffer, "C_Login: 0x000000A0 -> CKR_PIN_INCORRECT");
  // A result code without an entry in the table still gets a complete line, with its number kept
  // for the reader.
  GetCKR_ErrorName("C_Login", 0x90, buffer);
  EXPECT_STREQ(buffer, "C_Login: 0x00000090 -> CKR_UNKNOWN_ERROR");
  GetCKR_ErrorName("C_X", 0x1B9, buffer);
  EXPECT_STREQ(buffer, "C_X: 0x000001B9 -> CKR_PUBLIC_KEY_INVALID");
  GetAttribute_Name(0x108, buffer);
  EXPECT_STREQ(buffer, "\t0x00000108 -> CKA_SIGn\r\n");
  // A value above the vendor base, 0x80000001, is shown under the name of the base itself.
  GetAttribute_Name(CKA_VENDOR_DEFINED + 1, buffer);
  EXPECT_STREQ(buffer, "\t0x80000001 -> CKA_VENDOR_DEFINED\r\n");
  GetAttribute_Name(0x7777, buffer);
  EXPECT_STREQ(buffer, "\t0x00007777 -> CKR_UNKNOWN_ATTRIBUTE\r\n");
  GetAttribute_Name(CKA_UNIQUE_ID, buffer);
  EXPECT_STREQ(buffer, "\t0x00000004 -> CKA_UNIQUE_ID\r\n");
  GetAttribute_Name(CKA_ALLOWED_MECHANISMS, buffer);
  EXPECT_STREQ(buffer, "\t0x40000600 -> CKA_ALLOWED_MECHANISMS\r\n");
}

TEST(Pkcs11TraceNames, StreamGetsNameAndResultLinesOnlyWhenSet) {
  char* text = nullptr;
  size_t size = 0;
  // The stream allocates the text itself. Pointer and size are dependable only after a flush or
  // close, so fclose comes before the comparison and free after it.
  FILE* stream = open_memstream(&text, &size);
  ASSERT_NE(stream, nullptr);
  CK_INFO info{};
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  // Set after C_Initialize, so that call leaves no lines in the expected text.
  pDebugFile = stream;
  C_GetInfo(&info);
  // An unsupported function writes its result line only, without the line with its bare name that
  // C_GetInfo writes first.
  C_Encrypt(1, nullptr, 0, nullptr, nullptr);
  CK_FUNCTION_LIST_PTR list = nullptr;
  C_GetFunctionList(&list);  // resets the stream
  // Must write nothing, and neither must C_Finalize: the expected text ends with C_Encrypt.
  C_GetInfo(&info);
  C_Finalize(nullptr);
  fclose(stream);
  EXPECT_EQ(std::string(text, size),
            "C_GetInfo\r\nC_GetInfo: 0x00000000 -> CKR_OK\r\n"
            "C_Encrypt: 0x00000054 -> CKR_FUNCTION_NOT_SUPPORTED\r\n");
  free(text);
}
