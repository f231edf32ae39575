// SPDX-License-Identifier: LGPL-2.1-or-later
// Ways in which real applications load and call a PKCS#11 module that the command-line
// tools do not show, each run as its own process against the running service:
//
//   module_scenarios two-threads MODULE DIALOG_LOG
//       one thread signs (the service holds its confirmation on screen for a while); once
//       the dialog log shows it on screen, another thread times slot, token and session
//       calls and a certificate search on a session of its own. They must all come back
//       before the signature does.
//   module_scenarios second-initialize MODULE SIGNATURE_FILE
//       a second C_Initialize in the same process (a second library loading the module)
//       must leave the first caller's logged-in session usable: it signs afterwards.
//   module_scenarios finalize-at-exit MODULE
//       an exit handler registered before the module was loaded calls C_Finalize, after
//       the module's own static destructors have run; the process must exit with 0.
//
// The PIN is 1234; the signed data is a SHA-256 DigestInfo (written next to the signature
// as SIGNATURE_FILE.in). Prints one line per call; exit status 0 when every expectation
// held, 1 otherwise, 2 for a usage or loading error. A watchdog ends a hung run with 3.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr CK_SLOT_ID kNoSlot = ~CK_SLOT_ID(0);
constexpr unsigned kWatchdogSeconds = 100;

CK_FUNCTION_LIST_PTR LoadModule(const char* path) {
  void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return nullptr;
  }
  auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
  CK_FUNCTION_LIST_PTR f = nullptr;
  if (!get || get(&f) != CKR_OK) return nullptr;
  return f;  // never unloaded: applications keep their modules until exit
}

// Every check prints its line; a failed one makes the exit status 1.
bool allHeld = true;

bool Expect(bool held, const char* what) {
  std::printf("%s %s\n", held ? "ok" : "FAILED", what);
  std::fflush(stdout);
  if (!held) allHeld = false;
  return held;
}

bool ExpectRv(CK_RV rv, CK_RV wanted, const char* call) {
  char line[160];
  std::snprintf(line, sizeof(line), "%s rv=0x%lx (want 0x%lx)", call, (unsigned long)rv,
                (unsigned long)wanted);
  return Expect(rv == wanted, line);
}

CK_RV InitializeAsFirefox(CK_FUNCTION_LIST_PTR f) {
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK | CKF_LIBRARY_CANT_CREATE_OS_THREADS;
  return f->C_Initialize(&args);
}

CK_SLOT_ID FirstSlot(CK_FUNCTION_LIST_PTR f) {
  CK_SLOT_ID slots[4];
  CK_ULONG n = 4;
  if (f->C_GetSlotList(CK_TRUE, slots, &n) != CKR_OK || n == 0) return kNoSlot;
  return slots[0];
}

CK_RV Login(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s) {
  static char pin[] = "1234";
  return f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin), 4);
}

// The handles of every object of `cls` (up to 16), or of the one labelled `label`.
std::vector<CK_OBJECT_HANDLE> Find(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s,
                                   CK_OBJECT_CLASS cls, const char* label = nullptr) {
  std::vector<CK_ATTRIBUTE> t{{CKA_CLASS, &cls, sizeof(cls)}};
  if (label) t.push_back({CKA_LABEL, const_cast<char*>(label), CK_ULONG(std::strlen(label))});
  std::vector<CK_OBJECT_HANDLE> found(16);
  CK_ULONG n = 0;
  if (f->C_FindObjectsInit(s, t.data(), CK_ULONG(t.size())) != CKR_OK) return {};
  if (f->C_FindObjects(s, found.data(), CK_ULONG(found.size()), &n) != CKR_OK) n = 0;
  f->C_FindObjectsFinal(s);
  found.resize(n);
  return found;
}

// A SHA-256 DigestInfo over a fixed digest, as an application hands it to CKM_RSA_PKCS.
std::vector<CK_BYTE> DigestInfo() {
  std::vector<CK_BYTE> d = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                            0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  for (int i = 0; i < 32; ++i) d.push_back(CK_BYTE(0xA0 + i));
  return d;
}

CK_RV Sign(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key,
           std::vector<CK_BYTE>& signature) {
  CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
  CK_RV rv = f->C_SignInit(s, &rsa, key);
  if (rv != CKR_OK) return rv;
  std::vector<CK_BYTE> data = DigestInfo();
  signature.assign(512, 0);
  CK_ULONG n = CK_ULONG(signature.size());
  rv = f->C_Sign(s, data.data(), CK_ULONG(data.size()), signature.data(), &n);
  signature.resize(rv == CKR_OK ? n : 0);
  return rv;
}

void WriteFile(const std::string& path, const std::vector<CK_BYTE>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

bool FileHasLine(const std::string& path, const std::string& start) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, start.size(), start) == 0) return true;
  }
  return false;
}

// A logged-in session and the signature key, as every scenario starts.
bool OpenLoggedIn(CK_FUNCTION_LIST_PTR f, CK_SLOT_ID& slot, CK_SESSION_HANDLE& s,
                  CK_OBJECT_HANDLE& key) {
  if (!ExpectRv(InitializeAsFirefox(f), CKR_OK, "C_Initialize")) return false;
  slot = FirstSlot(f);
  if (!Expect(slot != kNoSlot, "the token is present")) return false;
  if (!ExpectRv(f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK,
                "C_OpenSession")) {
    return false;
  }
  if (!ExpectRv(Login(f, s), CKR_OK, "C_Login")) return false;
  const auto keys = Find(f, s, CKO_PRIVATE_KEY, "CertFirmaDigital");
  if (!Expect(keys.size() == 1, "the signature key is found")) return false;
  key = keys[0];
  return true;
}

// --- two-threads ---------------------------------------------------------------------------

int TwoThreads(CK_FUNCTION_LIST_PTR f, const std::string& dialogLog) {
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE signing = 0, other = 0;
  CK_OBJECT_HANDLE key = 0;
  if (!OpenLoggedIn(f, slot, signing, key)) return 1;
  if (!ExpectRv(f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &other), CKR_OK,
                "C_OpenSession (second thread's)")) {
    return 1;
  }

  std::atomic<bool> signed_{false};
  CK_RV signRv = CKR_GENERAL_ERROR;
  std::vector<CK_BYTE> signature;
  std::thread signer([&] {
    signRv = Sign(f, signing, key, signature);
    signed_ = true;
  });

  // Waits until the service shows the confirmation (the signature is then inside C_Sign).
  bool onScreen = false;
  for (int i = 0; i < 600 && !onScreen && !signed_; ++i) {
    onScreen = FileHasLine(dialogLog, "shown | ");
    if (!onScreen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Expect(onScreen, "the confirmation came up while C_Sign waits");

  struct Call {
    const char* name;
    CK_RV rv;
    double ms;
  };
  std::vector<Call> calls;
  auto timed = [&](const char* name, auto&& call) {
    const auto start = Clock::now();
    const CK_RV rv = call();
    calls.push_back({name, rv,
                     std::chrono::duration<double, std::milli>(Clock::now() - start).count()});
  };
  CK_SLOT_INFO slotInfo{};
  CK_TOKEN_INFO tokenInfo{};
  CK_SESSION_INFO sessionInfo{};
  size_t certificates = 0;
  timed("C_GetSlotInfo", [&] { return f->C_GetSlotInfo(slot, &slotInfo); });
  timed("C_GetTokenInfo", [&] { return f->C_GetTokenInfo(slot, &tokenInfo); });
  timed("C_GetSessionInfo", [&] { return f->C_GetSessionInfo(other, &sessionInfo); });
  timed("certificate search", [&] {
    certificates = Find(f, other, CKO_CERTIFICATE).size();
    return CK_RV(CKR_OK);
  });
  timed("C_GetSlotInfo again", [&] { return f->C_GetSlotInfo(slot, &slotInfo); });
  const bool beforeSignature = !signed_;
  signer.join();

  for (const Call& c : calls) {
    std::printf("timed %s rv=0x%lx %.1f ms\n", c.name, (unsigned long)c.rv, c.ms);
    Expect(c.rv == CKR_OK, c.name);
  }
  Expect(slotInfo.flags & CKF_TOKEN_PRESENT, "the token is present during the dialog");
  Expect(sessionInfo.state == CKS_RO_USER_FUNCTIONS, "the other session shows the login");
  Expect(certificates == 2, "the search finds both certificates");
  Expect(beforeSignature, "every call came back while the confirmation was on screen");
  ExpectRv(signRv, CKR_OK, "C_Sign");
  Expect(signature.size() == 256, "a 2048-bit signature");
  f->C_Finalize(nullptr);
  return allHeld ? 0 : 1;
}

// --- second-initialize ---------------------------------------------------------------------

int SecondInitialize(CK_FUNCTION_LIST_PTR f, const std::string& signatureFile) {
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE s = 0;
  CK_OBJECT_HANDLE key = 0;
  if (!OpenLoggedIn(f, slot, s, key)) return 1;
  // A second library of the process loads the same module, with or without arguments.
  ExpectRv(f->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED, "second C_Initialize(NULL)");
  ExpectRv(InitializeAsFirefox(f), CKR_CRYPTOKI_ALREADY_INITIALIZED, "second C_Initialize(args)");
  CK_SESSION_INFO info{};
  if (ExpectRv(f->C_GetSessionInfo(s, &info), CKR_OK, "C_GetSessionInfo of the first caller")) {
    Expect(info.state == CKS_RO_USER_FUNCTIONS, "the first caller is still logged in");
  }
  Expect(Find(f, s, CKO_PRIVATE_KEY, "CertFirmaDigital") == std::vector<CK_OBJECT_HANDLE>{key},
         "the first caller's key handle still names the key");
  std::vector<CK_BYTE> signature;
  if (ExpectRv(Sign(f, s, key, signature), CKR_OK, "C_Sign after the second C_Initialize")) {
    WriteFile(signatureFile, signature);
    WriteFile(signatureFile + ".in", DigestInfo());
  }
  ExpectRv(f->C_Finalize(nullptr), CKR_OK, "C_Finalize");
  return allHeld ? 0 : 1;
}

// --- finalize-at-exit ----------------------------------------------------------------------

CK_FUNCTION_LIST_PTR atExitModule = nullptr;

void FinalizeAtExit() {
  if (!atExitModule) return;
  const CK_RV rv = atExitModule->C_Finalize(nullptr);
  // Either answer is sound here: the module may or may not know that it was torn down.
  std::printf("C_Finalize from the exit handler rv=0x%lx\n", (unsigned long)rv);
  std::fflush(stdout);
  if (rv != CKR_OK && rv != CKR_CRYPTOKI_NOT_INITIALIZED) _exit(1);
}

int FinalizeAtExitScenario(const char* modulePath) {
  // Registered before the module is loaded: it runs after the module's static destructors.
  std::atexit(FinalizeAtExit);
  CK_FUNCTION_LIST_PTR f = LoadModule(modulePath);
  if (!f) return 2;
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE s = 0;
  CK_OBJECT_HANDLE key = 0;
  // Sessions, objects and a cached PIN are all alive when the process ends.
  if (!OpenLoggedIn(f, slot, s, key)) return 1;
  Expect(Find(f, s, CKO_CERTIFICATE).size() == 2, "both certificates are found");
  atExitModule = f;
  return allHeld ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(kWatchdogSeconds));
    std::printf("FAILED hung for %u s\n", kWatchdogSeconds);
    std::fflush(stdout);
    _exit(3);
  }).detach();
  const std::string scenario = argc > 2 ? argv[1] : "";
  if (scenario == "finalize-at-exit") return FinalizeAtExitScenario(argv[2]);
  if (argc != 4 || (scenario != "two-threads" && scenario != "second-initialize")) {
    std::fprintf(stderr,
                 "usage: module_scenarios two-threads MODULE DIALOG_LOG\n"
                 "       module_scenarios second-initialize MODULE SIGNATURE_FILE\n"
                 "       module_scenarios finalize-at-exit MODULE\n");
    return 2;
  }
  CK_FUNCTION_LIST_PTR f = LoadModule(argv[2]);
  if (!f) return 2;
  return scenario == "two-threads" ? TwoThreads(f, argv[3]) : SecondInitialize(f, argv[3]);
}
