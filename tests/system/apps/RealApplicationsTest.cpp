// SPDX-License-Identifier: LGPL-2.1-or-later
// The module driven by real PKCS#11 applications (pkcs11-tool, p11tool, NSS) and by direct
// calls through its function table, against the real service paired with the simulated
// phone.
#include <dlfcn.h>

#include <fstream>
#include <string>
#include <vector>

#include "PairedService.h"
#include "pk11_cryptoki.h"

using namespace testsupport;

namespace {

// Drives the module in two ways: command-line tools run as separate processes whose exit status
// and printed output are checked, and direct calls through a LoadedModule in the test process.
// Each test starts the service first, because both routes expect it to answer for the token.
// Direct tests then follow a fixed order: check Ok(), call OpenWithKey for a session and key, log
// in, and sign. What the user was asked is checked through the dialog log, and signatures made by
// the tools are verified independently with openssl.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Moving on by one character rather than by the length of the match means overlapping matches
  // count too: "aa" occurs twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The module loaded as an application loads it: dlopen and C_GetFunctionList.
class LoadedModule {
 public:
  explicit LoadedModule(const std::string& path) {
    // RTLD_NOW makes an unresolved symbol fail here instead of at a later call, and RTLD_LOCAL
    // keeps the module's symbols from serving other libraries. On failure f_ stays null, which
    // Ok() reports.
    lib_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib_) return;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib_, "C_GetFunctionList"));
    if (get) get(&f_);
  }
  ~LoadedModule() {
    // Must come before dlclose, since the function table and the code it points to belong to the
    // library. It also ends the sessions a test leaves open.
    if (f_) f_->C_Finalize(nullptr);
    if (lib_) dlclose(lib_);
  }
  // Gives the raw function table, so m->C_Sign(...) calls the module directly. The pointer is null
  // when loading failed, so tests assert Ok() before anything else.
  CK_FUNCTION_LIST_PTR operator->() const { return f_; }
  bool Ok() const { return f_ != nullptr; }

  // Initialised as Firefox does, one session, and the first private key found.
  bool OpenWithKey(CK_SESSION_HANDLE& session, CK_OBJECT_HANDLE& key) {
    CK_C_INITIALIZE_ARGS args{};
    // The mutex callbacks stay null, so the first flag asks the module to use the system's own
    // locks; the second forbids it to start threads through the system.
    args.flags = CKF_OS_LOCKING_OK | CKF_LIBRARY_CANT_CREATE_OS_THREADS;
    if (f_->C_Initialize(&args) != CKR_OK) return false;
    // Leaving out CKF_RW_SESSION makes the session read-only, which is why the state after login
    // is CKS_RO_USER_FUNCTIONS.
    if (f_->C_OpenSession(0x5255564F, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) return false;
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof(cls)};
    CK_ULONG n = 0;
    if (f_->C_FindObjectsInit(session, &t, 1) != CKR_OK) return false;
    // The tests log in only after this search, so the private key has to be visible without a
    // login. At most one handle is requested, and an empty result leaves n at 0 and makes the
    // method return false.
    f_->C_FindObjects(session, &key, 1, &n);
    // An unfinished search would stay active on the session and block the next C_FindObjectsInit
    // there.
    f_->C_FindObjectsFinal(session);
    return n == 1;
  }

 private:
  void* lib_ = nullptr;
  CK_FUNCTION_LIST_PTR f_ = nullptr;
};

CK_RV LoginWith(LoadedModule& m, CK_SESSION_HANDLE s, const char* pin) {
  return m->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)), strlen(pin));
}

// A SHA-256 DigestInfo, as an application hands it to CKM_RSA_PKCS.
std::vector<uint8_t> DigestInfo() {
  std::vector<uint8_t> d = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                            0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  // The digest is just the bytes 0 to 31, not the hash of a message; CKM_RSA_PKCS pads and signs
  // what it is given. The result is 19 + 32 = 51 bytes.
  for (int i = 0; i < 32; ++i) d.push_back(uint8_t(i));
  return d;
}

}  // namespace

TEST_F(PairedService, PkcsToolListsTheTokenAndEveryObjectOnce) {
  StartService();
  CommandResult slots = Run("pkcs11-tool --module " + module + " -L");
  ASSERT_EQ(slots.status, 0) << slots.output;
  EXPECT_NE(slots.output.find("Tolvane Token"), std::string::npos) << slots.output;
  EXPECT_NE(slots.output.find("login required"), std::string::npos);

  CommandResult objects = Run("pkcs11-tool --module " + module + " -O");
  ASSERT_EQ(objects.status, 0) << objects.output;
  // Exact counts catch duplicates as well as gaps. Two certificates, each with a public and a
  // private key under the same label, give two objects of each kind and three lines for each
  // label.
  EXPECT_EQ(Count(objects.output, "Public Key Object"), 2u) << objects.output;
  EXPECT_EQ(Count(objects.output, "Private Key Object"), 2u);
  EXPECT_EQ(Count(objects.output, "Certificate Object"), 2u);
  EXPECT_EQ(Count(objects.output, "label:      CertAutenticacion"), 3u);
  EXPECT_EQ(Count(objects.output, "label:      CertFirmaDigital"), 3u);
}

TEST_F(PairedService, PkcsToolLogsInAndItsSignatureVerifiesAgainstTheCertificate) {
  StartService();
  const std::string input = dir + "/digestinfo.bin", sig = dir + "/sig.bin";
  std::vector<uint8_t> di = DigestInfo();
  // The temporary stream closes at the end of this statement, so the file is complete before
  // pkcs11-tool reads it.
  std::ofstream(input, std::ios::binary).write(reinterpret_cast<const char*>(di.data()), long(di.size()));
  // CKA_ID is the label: "CertAutenticacion" in hex.
  CommandResult signing = Run("pkcs11-tool --module " + module +
                              " --login --pin 1234 --sign -m RSA-PKCS --id 43657274417574656e7469636163696f6e -i " +
                              input + " -o " + sig);
  ASSERT_EQ(signing.status, 0) << signing.output << ReadFile(dir + "/host.log");
  EXPECT_EQ(ReadFile(sig).size(), 256u);
  // No digest option is given, so openssl compares the DigestInfo recovered from the signature
  // with the input file as it stands, without hashing it.
  CommandResult verify = Run("openssl pkeyutl -verify -certin -inkey " + cards +
                             "/CertAutenticacion.crt.pem -in " + input + " -sigfile " + sig);
  EXPECT_EQ(verify.status, 0) << verify.output;
  EXPECT_NE(verify.output.find("Signature Verified Successfully"), std::string::npos) << verify.output;
  // The user was asked and said yes.
  EXPECT_NE(Dialogs().find("question | Confirme la petición de firma digital"), std::string::npos) << Dialogs();
}

TEST_F(PairedService, PkcsToolTestRunStopsAtTheReadOnlyToken) {
  // pkcs11-tool's self-test asks for a read-write session, which a write-protected token
  // refuses; everything before that works.
  StartService();
  // The exit status is not asserted, only the output: the slot line shows that the run got under
  // way, the error name where it was refused.
  CommandResult test = Run("pkcs11-tool --module " + module + " --test --login --pin 1234");
  EXPECT_NE(test.output.find("Using slot 0 with a present token (0x5255564f)"), std::string::npos) << test.output;
  EXPECT_NE(test.output.find("CKR_TOKEN_WRITE_PROTECTED"), std::string::npos) << test.output;
}

TEST_F(PairedService, P11toolListsCertificatesAndKeys) {
  StartService();
  CommandResult certs = Run("p11tool --provider " + module + " --list-all-certs");
  ASSERT_EQ(certs.status, 0) << certs.output;
  EXPECT_EQ(Count(certs.output, "Type: X.509 Certificate"), 2u) << certs.output;
  EXPECT_NE(certs.output.find("Label: CertFirmaDigital"), std::string::npos);

  // GNUTLS_PIN supplies the PIN through the environment, so p11tool does not have to prompt for
  // it.
  CommandResult all = Run("GNUTLS_PIN=1234 p11tool --provider " + module + " --login --list-all");
  ASSERT_EQ(all.status, 0) << all.output;
  EXPECT_EQ(Count(all.output, "Type: X.509 Certificate"), 2u) << all.output;
  EXPECT_EQ(Count(all.output, "Type: Public key"), 2u) << all.output;
  EXPECT_EQ(Count(all.output, "Type: Private key"), 2u) << all.output;
}

TEST_F(PairedService, NssFindsTheCardsCertificatesInAFreshDatabase) {
  StartService();
  const std::string db = "sql:" + dir + "/nssdb";
  ASSERT_EQ(Run("mkdir -p " + dir + "/nssdb && certutil -N -d " + db + " --empty-password").status, 0);
  CommandResult add = Run("echo | modutil -dbdir " + db + " -add Tolvane -libfile " + module + " -force");
  ASSERT_EQ(add.status, 0) << add.output;
  // "-h all" extends the listing beyond NSS's internal token. Certificates on other tokens are
  // listed as token name, colon, label, which is the form checked below.
  CommandResult list = Run("certutil -L -h all -d " + db);
  ASSERT_EQ(list.status, 0) << list.output;
  EXPECT_NE(list.output.find("Tolvane Token:CertAutenticacion"), std::string::npos) << list.output;
  EXPECT_NE(list.output.find("Tolvane Token:CertFirmaDigital"), std::string::npos) << list.output;
}

TEST_F(PairedService, WrongPinThenTheRightOneOnOneSession) {
  StartService();
  LoadedModule m(module);
  ASSERT_TRUE(m.Ok());
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE key = 0;
  ASSERT_TRUE(m.OpenWithKey(session, key));
  EXPECT_EQ(LoginWith(m, session, "9999"), CKR_PIN_INCORRECT);
  CK_TOKEN_INFO info{};
  ASSERT_EQ(m->C_GetTokenInfo(0x5255564F, &info), CKR_OK);
  // One wrong PIN must already show in the token flags, before the successful login that follows.
  EXPECT_TRUE(info.flags & CKF_USER_PIN_COUNT_LOW) << "two tries left";
  EXPECT_EQ(LoginWith(m, session, "1234"), CKR_OK);
  CK_SESSION_INFO si{};
  ASSERT_EQ(m->C_GetSessionInfo(session, &si), CKR_OK);
  EXPECT_EQ(si.state, CKS_RO_USER_FUNCTIONS);

  // The cached PIN signs.
  CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
  std::vector<uint8_t> di = DigestInfo(), sig(512);
  // n carries the buffer size in and the signature length out: 512 before C_Sign, 256 after.
  CK_ULONG n = sig.size();
  ASSERT_EQ(m->C_SignInit(session, &rsa, key), CKR_OK);
  EXPECT_EQ(m->C_Sign(session, di.data(), di.size(), sig.data(), &n), CKR_OK);
  EXPECT_EQ(n, 256u);
}

TEST_F(PairedService, RefusedConfirmationIsFunctionCanceled) {
  StartService("cancel");
  LoadedModule m(module);
  ASSERT_TRUE(m.Ok());
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE key = 0;
  ASSERT_TRUE(m.OpenWithKey(session, key));
  ASSERT_EQ(LoginWith(m, session, "1234"), CKR_OK);
  CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
  std::vector<uint8_t> di = DigestInfo(), sig(256);
  CK_ULONG n = sig.size();
  ASSERT_EQ(m->C_SignInit(session, &rsa, key), CKR_OK);
  EXPECT_EQ(m->C_Sign(session, di.data(), di.size(), sig.data(), &n), CKR_FUNCTION_CANCELED);
  EXPECT_NE(Dialogs().find("| cancel"), std::string::npos) << Dialogs();
  // A refused C_Sign must also end the operation begun by C_SignInit, so there is nothing left for
  // C_SignFinal to finish.
  EXPECT_EQ(m->C_SignFinal(session, sig.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(PairedService, PkcsToolHashAndSignVerifiesAndPssIsRefusedBeforeThePhone) {
  StartService();
  const std::string message = dir + "/message.txt", sig = dir + "/sig.bin", pub = dir + "/pub.pem";
  std::ofstream(message) << "A document signed with the card's key through SHA256-RSA-PKCS.\n";
  // Ends in "-m " so that each run only appends its mechanism name; key, message and output file
  // stay the same.
  const std::string sign = "pkcs11-tool --module " + module +
                           " --login --pin 1234 --sign --id 43657274417574656e7469636163696f6e -i " + message +
                           " -o " + sig + " -m ";
  CommandResult signing = Run(sign + "SHA256-RSA-PKCS");
  ASSERT_EQ(signing.status, 0) << signing.output << ReadFile(dir + "/host.log");
  // "openssl dgst -verify" takes a public key rather than a certificate, so the key is extracted
  // first.
  ASSERT_EQ(Run("openssl x509 -in " + cards + "/CertAutenticacion.crt.pem -pubkey -noout -out " + pub).status, 0);
  CommandResult verify = Run("openssl dgst -sha256 -verify " + pub + " -signature " + sig + " " + message);
  EXPECT_EQ(verify.status, 0) << verify.output;
  EXPECT_NE(verify.output.find("Verified OK"), std::string::npos) << verify.output;
  // Taken after the successful signature, this is the baseline for the PSS attempt: one question
  // before it and still one after it means no new dialog appeared.
  const size_t questions = Count(Dialogs(), "question | Confirme la petición de firma digital");
  EXPECT_EQ(questions, 1u) << Dialogs();

  // RSA-PSS (what TLS 1.3 asks for) is not what the card makes: refused, and the user is
  // never asked to confirm a signature that would be of no use.
  CommandResult pss = Run(sign + "SHA256-RSA-PKCS-PSS");
  EXPECT_NE(pss.status, 0) << pss.output;
  EXPECT_NE(pss.output.find("CKR_MECHANISM_INVALID"), std::string::npos) << pss.output;
  EXPECT_EQ(Count(Dialogs(), "question | Confirme la petición de firma digital"), questions) << Dialogs();
}

TEST_F(PairedService, WrongPinThenASearchThenTheRightPinOnOneSession) {
  // What NSS does after a mistyped PIN and Cancel: the next handshake searches again.
  StartService();
  LoadedModule m(module);
  ASSERT_TRUE(m.Ok());
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE key = 0;
  ASSERT_TRUE(m.OpenWithKey(session, key));
  EXPECT_EQ(LoginWith(m, session, "9999"), CKR_PIN_INCORRECT);
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_ATTRIBUTE wanted{CKA_CLASS, &cls, sizeof(cls)};
  ASSERT_EQ(m->C_FindObjectsInit(session, &wanted, 1), CKR_OK) << ReadFile(dir + "/host.log");
  // Room for four handles although two are expected, so that a certificate listed twice would
  // raise n above 2.
  CK_OBJECT_HANDLE found[4] = {};
  CK_ULONG n = 0;
  EXPECT_EQ(m->C_FindObjects(session, found, 4, &n), CKR_OK);
  EXPECT_EQ(n, 2u);
  m->C_FindObjectsFinal(session);
  CK_SLOT_INFO slot{};
  EXPECT_EQ(m->C_GetSlotInfo(0x5255564F, &slot), CKR_OK);
  EXPECT_TRUE(slot.flags & CKF_TOKEN_PRESENT);
  EXPECT_EQ(LoginWith(m, session, "1234"), CKR_OK);
  // This mechanism includes the hashing, so C_Sign gets the message itself and not a DigestInfo.
  CK_MECHANISM sha256{CKM_SHA256_RSA_PKCS, nullptr, 0};
  std::vector<uint8_t> sig(256);
  CK_BYTE data[] = "signed after a wrong PIN";
  // n still holds 2 from the search and has to be reset, or C_Sign would be told that the buffer
  // has only two bytes.
  n = sig.size();
  ASSERT_EQ(m->C_SignInit(session, &sha256, key), CKR_OK);
  // sizeof counts the terminating zero, so 25 bytes are signed for the 24 characters of text.
  EXPECT_EQ(m->C_Sign(session, data, sizeof(data), sig.data(), &n), CKR_OK) << ReadFile(dir + "/host.log");
  EXPECT_EQ(n, 256u);
}
