// SPDX-License-Identifier: LGPL-2.1-or-later
// A small NSS application, to see what a browser's NSS does with the token on its one
// long-lived session after a mistyped PIN:
//
//   nss_login retry|cancel DBDIR SIGNATURE_FILE
//
// retry:  the user types a wrong PIN, then the right one (1234): NSS asks again and retries
//         on the same session, and the login succeeds.
// cancel: the user types a wrong PIN, then cancels the next prompt (the login fails, as in a
//         browser's password dialog); a search of the token's certificates must still find
//         them; then a wrong PIN and the right one log in.
// Both then sign a SHA-256 DigestInfo with CertAutenticacion's key; the signature goes to
// SIGNATURE_FILE and the signed bytes to SIGNATURE_FILE.in.
//
// DBDIR is an NSS database with the module registered. Prints one line per step; exit
// status 0 when every step did what it should, 1 otherwise, 2 when NSS does not start; a
// watchdog ends a hung run with 3.
#include <cert.h>
#include <keyhi.h>
#include <nss.h>
#include <pk11pub.h>
#include <prerror.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr unsigned kWatchdogSeconds = 100;
const char kToken[] = "Tolvane Token";
const char kNickname[] = "Tolvane Token:CertAutenticacion";

// What the "user" types at each prompt; an empty entry cancels the prompt.
std::vector<std::string> answers;
size_t asked = 0;

char* Prompt(PK11SlotInfo*, PRBool retry, void*) {
  std::printf("prompt %zu%s\n", asked + 1, retry ? " (retry)" : "");
  if (asked >= answers.size()) return nullptr;
  const std::string& answer = answers[asked++];
  return answer.empty() ? nullptr : PORT_Strdup(answer.c_str());
}

bool allHeld = true;

bool Expect(bool held, const char* what) {
  std::printf("%s %s\n", held ? "ok" : "FAILED", what);
  std::fflush(stdout);
  if (!held) allHeld = false;
  return held;
}

SECStatus LoginTyping(PK11SlotInfo* slot, std::vector<std::string> typed) {
  answers = std::move(typed);
  asked = 0;
  const SECStatus rv = PK11_Authenticate(slot, PR_TRUE, nullptr);
  std::printf("PK11_Authenticate: %s after %zu prompts (NSS error %d)\n",
              rv == SECSuccess ? "success" : "failure", asked, rv == SECSuccess ? 0 : PORT_GetError());
  return rv;
}

// A search of the token itself (not of NSS's certificate cache): its certificate objects.
size_t CertificatesOnToken(PK11SlotInfo* slot) {
  PK11GenericObject* objects = PK11_FindGenericObjects(slot, CKO_CERTIFICATE);
  size_t n = 0;
  for (PK11GenericObject* o = objects; o; o = PK11_GetNextGenericObject(o)) ++n;
  if (objects) PK11_DestroyGenericObjects(objects);
  std::printf("certificate objects on the token: %zu\n", n);
  return n;
}

std::vector<unsigned char> DigestInfo() {
  std::vector<unsigned char> d = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                  0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  for (int i = 0; i < 32; ++i) d.push_back(static_cast<unsigned char>(0x40 + i));
  return d;
}

void WriteFile(const std::string& path, const unsigned char* data, size_t n) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data), std::streamsize(n));
}

bool SignWithCardKey(const std::string& signatureFile) {
  CERTCertificate* cert = PK11_FindCertFromNickname(kNickname, nullptr);
  if (!Expect(cert != nullptr, "the card's certificate is found")) return false;
  SECKEYPrivateKey* key = PK11_FindKeyByAnyCert(cert, nullptr);
  CERT_DestroyCertificate(cert);
  if (!Expect(key != nullptr, "its private key is found")) return false;
  std::vector<unsigned char> data = DigestInfo();
  const int length = PK11_SignatureLen(key);
  std::vector<unsigned char> signature(length > 0 ? size_t(length) : 512);
  SECItem in{siBuffer, data.data(), static_cast<unsigned>(data.size())};
  SECItem out{siBuffer, signature.data(), static_cast<unsigned>(signature.size())};
  const bool ok = PK11_Sign(key, &out, &in) == SECSuccess;
  SECKEY_DestroyPrivateKey(key);
  if (!Expect(ok, "PK11_Sign")) return false;
  WriteFile(signatureFile, out.data, out.len);
  WriteFile(signatureFile + ".in", data.data(), data.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 4 ? argv[1] : "";
  if (mode != "retry" && mode != "cancel") {
    std::fprintf(stderr, "usage: nss_login retry|cancel DBDIR SIGNATURE_FILE\n");
    return 2;
  }
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(kWatchdogSeconds));
    std::printf("FAILED hung for %u s\n", kWatchdogSeconds);
    std::fflush(stdout);
    _exit(3);
  }).detach();
  if (NSS_Init(argv[2]) != SECSuccess) {
    std::fprintf(stderr, "NSS_Init failed: %d\n", PORT_GetError());
    return 2;
  }
  PK11_SetPasswordFunc(Prompt);
  PK11SlotInfo* slot = PK11_FindSlotByName(kToken);
  if (!Expect(slot != nullptr, "the token is found")) return 1;

  if (mode == "cancel") {
    Expect(LoginTyping(slot, {"9999", ""}) != SECSuccess, "a wrong PIN, then Cancel: no login");
    Expect(asked == 2, "NSS asked again after the wrong PIN");
    Expect(CertificatesOnToken(slot) == 2,
           "a search after the cancelled login finds both certificates");
  }
  Expect(LoginTyping(slot, {"9999", "1234"}) == SECSuccess, "a wrong PIN, then the right one: logged in");
  Expect(asked == 2, "two prompts");
  Expect(PK11_IsLoggedIn(slot, nullptr), "the token shows the login");
  SignWithCardKey(argv[3]);

  PK11_FreeSlot(slot);
  NSS_Shutdown();
  return allHeld ? 0 : 1;
}
