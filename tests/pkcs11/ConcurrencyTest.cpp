// SPDX-License-Identifier: LGPL-2.1-or-later
// Threads and processes around the module: calls of other threads answer while one thread
// waits for a person (the PIN dialog, the confirmation); a second initializer leaves a
// signature in progress alone; a forked child that did not initialise the module stays out
// of the parent's exchanges; C_Finalize from an exit handler registered before the module
// was loaded.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "InMemoryService.h"
#include "ModuleFixture.h"
#include "ResultCodes.h"
#include "ServiceScripts.h"

using namespace pkcs11test;

namespace {

constexpr CK_OBJECT_HANDLE kAuthKey = 2;  // RSA 2048

class Pkcs11Threads : public ::testing::Test {
 protected:
  void SetUp() override {
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK | CKF_LIBRARY_CANT_CREATE_OS_THREADS;
    ASSERT_EQ(C_Initialize(&args), CKR_OK);
    ASSERT_EQ(C_OpenSession(kSlotId, CKF_SERIAL_SESSION, nullptr, nullptr, &waiting), CKR_OK);
    ASSERT_EQ(C_OpenSession(kSlotId, CKF_SERIAL_SESSION, nullptr, nullptr, &other), CKR_OK);
  }
  void TearDown() override { C_Finalize(nullptr); }

  CK_RV Login(CK_SESSION_HANDLE h, const char* pin) {
    return C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)), strlen(pin));
  }
  void LogInAndFindKeys() {
    service.Then(AcceptLogin("1234"));
    ASSERT_EQ(Login(waiting, "1234"), CKR_OK);
    service.Then(ServeList(TwoCertificateList()));
    ASSERT_EQ(C_FindObjectsInit(waiting, nullptr, 0), CKR_OK);
    ASSERT_EQ(C_FindObjectsFinal(waiting), CKR_OK);
  }

  // The service of the next signature asks for the confirmation and holds it until
  // `confirmation` opens; it then answers 256 bytes of 0x42.
  void HoldTheNextSignatureAt(Gate& confirmation) {
    service.Then(HeldSignature(confirmation));
  }

  // C_Sign on `waiting` on a thread of its own, into `sig`.
  std::future<CK_RV> SignAsync(std::vector<uint8_t>& sig) {
    return std::async(std::launch::async, [this, &sig] {
      CK_BYTE data[] = "to be signed";
      CK_ULONG n = sig.size();
      return C_Sign(waiting, data, sizeof(data), sig.data(), &n);
    });
  }

  // What another thread of the application does while the dialog is up: every call must
  // come back (the watchdog fails a call that blocks on the module lock).
  void OtherThreadsCallsAnswer() {
    Watchdog watchdog("calls of another thread while a person decides", 30);
    CK_SLOT_INFO si{};
    EXPECT_EQ(C_GetSlotInfo(kSlotId, &si), CKR_OK);
    EXPECT_TRUE(si.flags & CKF_TOKEN_PRESENT);
    CK_TOKEN_INFO ti{};
    EXPECT_EQ(C_GetTokenInfo(kSlotId, &ti), CKR_OK);
    CK_ULONG n = 0;
    EXPECT_EQ(C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    CK_SESSION_HANDLE third = 0;
    EXPECT_EQ(C_OpenSession(kSlotId, CKF_SERIAL_SESSION, nullptr, nullptr, &third), CKR_OK);
    CK_SESSION_INFO info{};
    EXPECT_EQ(C_GetSessionInfo(other, &info), CKR_OK);
    service.Then(ServeList(TwoCertificateList()));
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE wanted{CKA_CLASS, &cls, sizeof(cls)};
    EXPECT_EQ(C_FindObjectsInit(other, &wanted, 1), CKR_OK);
    CK_OBJECT_HANDLE found[4] = {};
    EXPECT_EQ(C_FindObjects(other, found, 4, &n), CKR_OK);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(C_FindObjectsFinal(other), CKR_OK);
    EXPECT_EQ(C_CloseSession(third), CKR_OK);
  }

  InMemoryService service;
  CK_SESSION_HANDLE waiting = 0, other = 0;
};

}  // namespace

TEST_F(Pkcs11Threads, OtherThreadsAnswerWhileTheServiceWaitsOnThePinDialog) {
  Gate dialog;
  service.Then([&dialog](Conversation& c) {
    tolvane::_RUVO_COMMAND_DATA h{};
    c.ReadHeader(h);
    dialog.Wait();  // the service shows the card-absent warning and waits
    c.Word(tolvane::STATUS_PIN_REQUIRED);
    c.ReadBytes(8 + 4);
    c.Word(tolvane::STATUS_ACCEPTED);
    c.ReadBytes(8);
  });
  auto login = std::async(std::launch::async, [&] { return Login(waiting, "1234"); });
  ASSERT_TRUE(dialog.Reached());
  OtherThreadsCallsAnswer();
  CK_SESSION_INFO info{};
  EXPECT_EQ(C_GetSessionInfo(waiting, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION) << "not logged in before the answer";
  dialog.Open();
  ASSERT_EQ(login.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(login.get(), CKR_OK);
  EXPECT_EQ(C_GetSessionInfo(other, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RO_USER_FUNCTIONS) << "the login reached every session";
}

TEST_F(Pkcs11Threads, OtherThreadsAnswerWhileTheUserIsAskedToConfirm) {
  LogInAndFindKeys();
  Gate confirmation;
  HoldTheNextSignatureAt(confirmation);
  CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(C_SignInit(waiting, &m, kAuthKey), CKR_OK);
  std::vector<uint8_t> sig(256);
  auto sign = SignAsync(sig);
  ASSERT_TRUE(confirmation.Reached());
  OtherThreadsCallsAnswer();
  // The waiting session's own operation is not to be touched meanwhile.
  CK_ULONG n = 256;
  EXPECT_EQ(C_SignFinal(waiting, sig.data(), &n), CKR_OPERATION_ACTIVE);
  confirmation.Open();
  ASSERT_EQ(sign.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(sign.get(), CKR_OK);
  EXPECT_EQ(sig, std::vector<uint8_t>(256, 0x42));
  EXPECT_EQ(C_SignFinal(waiting, sig.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(Pkcs11Threads, SessionClosedByAnotherThreadWhileItsSignatureWaits) {
  LogInAndFindKeys();
  Gate confirmation;
  HoldTheNextSignatureAt(confirmation);
  CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(C_SignInit(waiting, &m, kAuthKey), CKR_OK);
  std::vector<uint8_t> sig(256);
  auto sign = SignAsync(sig);
  ASSERT_TRUE(confirmation.Reached());
  EXPECT_EQ(C_CloseSession(waiting), CKR_OK);
  CK_SESSION_HANDLE reopened = 0;
  EXPECT_EQ(C_OpenSession(kSlotId, CKF_SERIAL_SESSION, nullptr, nullptr, &reopened), CKR_OK);
  EXPECT_EQ(reopened, waiting) << "the record is reused";
  confirmation.Open();
  ASSERT_EQ(sign.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(sign.get(), CKR_OK) << "the signature made is handed over";
  // The new session of the same handle was not touched by the old operation's end.
  ASSERT_EQ(C_SignInit(reopened, &m, kAuthKey), CKR_OK);
  CK_ULONG n = 0;
  EXPECT_EQ(C_SignFinal(reopened, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 256u);
}

TEST_F(Pkcs11Threads, SessionClosedByAnotherThreadWhileItsLoginWaits) {
  Gate dialog;
  service.Then([&dialog](Conversation& c) {
    tolvane::_RUVO_COMMAND_DATA h{};
    c.ReadHeader(h);
    c.Word(tolvane::STATUS_PIN_REQUIRED);
    c.ReadBytes(8 + 4);
    dialog.Wait();
    c.Word(tolvane::STATUS_ACCEPTED);
    c.ReadBytes(8);
  });
  auto login = std::async(std::launch::async, [&] { return Login(waiting, "1234"); });
  ASSERT_TRUE(dialog.Reached());
  EXPECT_EQ(C_CloseAllSessions(kSlotId), CKR_OK);
  dialog.Open();
  ASSERT_EQ(login.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(login.get(), CKR_SESSION_CLOSED);
  EXPECT_FALSE(cryptokiMain.loggedIn) << "no session is left to log in";
  EXPECT_TRUE(cryptokiMain.pin.Wiped());
  CK_SESSION_HANDLE h = 0;
  ASSERT_EQ(C_OpenSession(kSlotId, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
  CK_SESSION_INFO info{};
  EXPECT_EQ(C_GetSessionInfo(h, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION);
}

TEST_F(Pkcs11Threads, SecondInitializerWhileAnotherThreadSigns) {
  LogInAndFindKeys();
  Gate confirmation;
  HoldTheNextSignatureAt(confirmation);
  CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(C_SignInit(waiting, &m, kAuthKey), CKR_OK);
  std::vector<uint8_t> sig(256);
  auto sign = SignAsync(sig);
  ASSERT_TRUE(confirmation.Reached());
  // A second library of the process (p11-kit's proxy beside NSS) initialises the module.
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  EXPECT_EQ(C_Initialize(&args), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  EXPECT_EQ(C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  confirmation.Open();
  ASSERT_EQ(sign.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(sign.get(), CKR_OK);
  CK_SESSION_INFO info{};
  EXPECT_EQ(C_GetSessionInfo(waiting, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RO_USER_FUNCTIONS);
}

TEST_F(Pkcs11Threads, ForkedChildStaysOutOfTheParentsExchanges) {
  // The parent keeps a login exchange open after a wrong PIN.
  std::vector<std::string> pins;
  tolvane::_STATUS_HEADER afterChild{};
  service.Then([&](Conversation& c) {
    tolvane::_RUVO_COMMAND_DATA h{};
    c.ReadHeader(h);
    c.Word(tolvane::STATUS_PIN_REQUIRED);
    for (;;) {
      tolvane::_STATUS_HEADER t{};
      std::string pin;
      if (!c.ReadPinTransfer(t, pin)) return;
      if (t.status != 0) {
        afterChild = t;
        return;
      }
      pins.push_back(pin);
      if (pin != "1234") {
        c.Word(tolvane::STATUS_WRONG_PIN);
        c.Word(2);
        continue;
      }
      c.Word(tolvane::STATUS_ACCEPTED);
      c.ReadBytes(8);
      return;
    }
  });
  ASSERT_EQ(Login(waiting, "0000"), CKR_PIN_INCORRECT);
  const size_t connectionsBefore = service.Connections();

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe work and the module's own calls; the exit code says what failed.
    int failed = 0;
    CK_INFO info{};
    if (C_GetInfo(&info) != CKR_CRYPTOKI_NOT_INITIALIZED) failed |= 1;
    CK_UTF8CHAR pin[] = "1234";
    if (C_Login(waiting, CKU_USER, pin, 4) != CKR_CRYPTOKI_NOT_INITIALIZED) failed |= 2;
    CK_ULONG n = 0;
    if (C_Sign(waiting, pin, 4, nullptr, &n) != CKR_CRYPTOKI_NOT_INITIALIZED) failed |= 4;
    if (C_CloseAllSessions(kSlotId) != CKR_CRYPTOKI_NOT_INITIALIZED) failed |= 8;
    if (C_Finalize(nullptr) != CKR_CRYPTOKI_NOT_INITIALIZED) failed |= 16;
    // Initialised anew, the child has none of the parent's sessions.
    CK_SESSION_INFO si{};
    if (C_Initialize(nullptr) != CKR_OK) failed |= 32;
    if (C_GetSessionInfo(waiting, &si) != CKR_SESSION_HANDLE_INVALID) failed |= 64;
    if (C_Finalize(nullptr) != CKR_OK) failed |= 128;
    ::_exit(failed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bits of the child's failed checks";
  // The parent's exchange heard nothing from the child and goes on where it was.
  EXPECT_EQ(afterChild.status, 0u);
  EXPECT_EQ(Login(waiting, "1234"), CKR_OK);
  EXPECT_EQ(service.Connections(), connectionsBefore) << "the same connection";
  ASSERT_TRUE(service.WaitCompleted(1));
  EXPECT_EQ(pins, (std::vector<std::string>{"0000", "1234"}));
}

namespace {

std::string ModulePath() {
  const char* dir = std::getenv("TOLVANE_BUILD_DIR");
  return dir ? std::string(dir) + "/pkcs11/libtolvanepkcs11.so.0" : std::string(TOLVANE_PKCS11_MODULE);
}

CK_FUNCTION_LIST_PTR loadedModule = nullptr;

// Registered before the module is loaded: it runs after the module's static destructors.
void FinalizeAtExit() {
  if (loadedModule == nullptr) return;
  CK_RV rv = loadedModule->C_Finalize(nullptr);
  ::_exit(rv == CKR_OK ? 0 : 10);
}

}  // namespace

TEST(Pkcs11Exit, FinalizeFromAnExitHandlerRegisteredBeforeTheModuleLoaded) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::atexit(FinalizeAtExit);
    void* lib = dlopen(ModulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) ::_exit(20);
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
    if (get == nullptr || get(&loadedModule) != CKR_OK) ::_exit(21);
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    if (loadedModule->C_Initialize(&args) != CKR_OK) ::_exit(22);
    CK_SESSION_HANDLE s = 0;
    if (loadedModule->C_OpenSession(kSlotId, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) ::_exit(23);
    CK_UTF8CHAR pin[] = "1234";
    loadedModule->C_Login(s, CKU_USER, pin, 4);  // no service: fails, leaves the state in use
    std::exit(30);  // the handler ends the process with its own code
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Pkcs11Exit, FinalizeFromAnEarlyExitHandlerWithAHashUnderWayAfterOpenSslCleanedUp) {
  // A program of its own: this test program set OpenSSL up long ago, so its clean-up would
  // come after any handler registered here.
  const std::string list = ::testing::TempDir() + "/exit-host-list";
  {
    const auto body = TwoCertificateList();
    std::ofstream out(list, std::ios::binary);
    out.write(reinterpret_cast<const char*>(body.data()), std::streamsize(body.size()));
  }
  const std::string command = "timeout 60 " + std::string(TOLVANE_EXIT_HOST) + " " + ModulePath() + " " + list;
  const int status = std::system(command.c_str());
  ::unlink(list.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that failed (see ExitHost.cpp)";
}
