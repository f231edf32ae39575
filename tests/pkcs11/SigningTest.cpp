// SPDX-License-Identifier: LGPL-2.1-or-later
// C_SignInit, C_SignUpdate, C_SignFinal and C_Sign against scripted conversations.
#include <openssl/rsa.h>

#include <memory>
#include <string>
#include <vector>

#include "ModuleFixture.h"
#include "ServiceScripts.h"

using namespace pkcs11test;

namespace {

// What the service saw of one signature request.
struct SignRequest {
  tolvane::_RUVO_COMMAND_DATA header{};
  // The label's bytes followed by the data's, read as one block. The header's labelLength says
  // where the label ends and the data begins.
  std::vector<uint8_t> payload;
  tolvane::_STATUS_HEADER pinHeader{};
  std::string pin;
  // Set only when the script waits for the module's close (Ending::waitForClose). In the other
  // endings it stays false and says nothing about the module.
  bool closedAfter = false;
  std::vector<uint8_t> afterward;  // what the module sent after the PIN phase before it closed
};

// How the scripted service ends a signature after the PIN transfer.
struct Ending {
  // Sent in order before any final reply. STATUS_CONFIRM_REQUIRED announces that a reply follows,
  // while a refusal such as RESULT_CANCELLED may itself be the last word.
  std::vector<uint32_t> words;      // status words after the PIN transfer
  bool finalReply = false;
  uint32_t status = 0;
  std::vector<uint8_t> body;  // a failure reply when empty and status is not 0
  // When false, the script returns right after its last word or reply, so the service's side ends
  // the conversation first instead of waiting for the module to close.
  bool waitForClose = true;
};

// Builds the service's side of one signature. The script keeps a reference to `seen`, so that
// object must outlive the conversation, while `end` is copied and may be a temporary. A firstWord
// other than STATUS_PIN_REQUIRED ends the exchange with a failure reply before any PIN is read.
Script SignConversation(SignRequest& seen, Ending end, uint32_t firstWord = tolvane::STATUS_PIN_REQUIRED) {
  return [&seen, end, firstWord](Conversation& c) {
    if (!c.ReadHeader(seen.header)) return;
    // Label and data are taken off the connection before the first word goes out. The same two
    // lengths from the header decide how much is read, so a wrong length shows up in the payload
    // the tests compare.
    seen.payload = c.ReadBytes(seen.header.labelLength + seen.header.dataLength);
    if (firstWord != tolvane::STATUS_PIN_REQUIRED) {
      c.FailureReply(firstWord);
      return;
    }
    c.Word(firstWord);
    if (!c.ReadPinTransfer(seen.pinHeader, seen.pin)) return;
    for (uint32_t w : end.words) c.Word(w);
    if (end.finalReply && end.body.empty()) c.FailureReply(end.status);
    if (end.finalReply && !end.body.empty()) c.Reply(end.status, end.body);
    // Reading to the end does two jobs: it collects stray bytes sent after the PIN phase and
    // reports whether the module closed. Tests look at both results after WaitCompleted.
    if (end.waitForClose) seen.closedAfter = c.ReadToEnd(seen.afterward);
  };
}

// A pattern in which byte i is (i * 7 + 1) modulo 256: 1, 8, 15 and so on, with byte 37 wrapping
// from 260 to 4. Seven shares no factor with 256, so 256 bytes are all different, and a shifted or
// partly copied signature cannot compare equal.
std::vector<uint8_t> Signature(size_t n) {
  std::vector<uint8_t> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = uint8_t(i * 7 + 1);
  return s;
}

// The length must equal the key's modulus for the module to accept it: 256 bytes for RSA 2048, 128
// for RSA 1024. A case below passes 100 to have the signature refused.
Ending Confirmed(size_t n = 256) { return {{tolvane::STATUS_CONFIRM_REQUIRED}, true, 0, Signature(n)}; }

class Pkcs11Signing : public ModuleTest {
 protected:
  // Leaves the module initialised, with one open session and the objects of two certificates
  // known, but not logged in. The certificate list is the service's first request, so a test that
  // calls LogIn() makes the second and its signature is the third. The WaitCompleted(3) calls rest
  // on that count.
  void SetUp() override {
    // Firefox's flags: the module's own lock is installed and taken by every entry point.
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK | CKF_LIBRARY_CANT_CREATE_OS_THREADS;
    ASSERT_EQ(C_Initialize(&args), CKR_OK);
    ASSERT_TRUE(service.Ok());
    session = OpenSession();
    service.Then(ServeList(TwoCertificateList()));
    // A search with no template covers all objects. Starting it is enough to fetch the list:
    // C_FindObjects is not called here, yet the key handles work afterwards.
    ASSERT_EQ(C_FindObjectsInit(session, nullptr, 0), CKR_OK);
    ASSERT_EQ(C_FindObjectsFinal(session), CKR_OK);
  }
  void LogIn() {
    // The answer is queued before C_Login, because the call does not return until the service has
    // given its verdict.
    service.Then(AcceptLogin("1234"));
    CK_UTF8CHAR pin[] = "1234";
    ASSERT_EQ(C_Login(session, CKU_USER, pin, 4), CKR_OK);
  }

  // The handles follow the order of the objects from the search in SetUp. Handle 1 is a public
  // key, 2 its private key and 3 a certificate, as the table in SignInitThatFailsStartsNothing
  // shows, so a changed list order would break these constants.
  static constexpr CK_OBJECT_HANDLE kAuthKey = 2;  // RSA 2048, "CertAutenticacion"
  static constexpr CK_OBJECT_HANDLE kAbcdKey = 5;  // RSA 1024, "ABCD"
  ScriptedService service;
  CK_SESSION_HANDLE session = 0;
  // Plain PKCS#1 v1.5 without a hash: the data goes to the service as the caller gave it, so the
  // tests can compare lengths and bytes directly.
  CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
};

}  // namespace

TEST_F(Pkcs11Signing, TwoCallSignSendsTheRequestOnceAndReturnsTheSignature) {
  LogIn();
  SignRequest seen;
  service.Then(SignConversation(seen, Confirmed()));
  ASSERT_EQ(C_SignInit(session, &rsa, kAuthKey), CKR_OK);
  std::vector<uint8_t> data(35, 0xAB);
  CK_ULONG n = 0;
  // A null signature buffer only asks for the length. The operation has to stay active for the
  // second call, which passes the same data again.
  ASSERT_EQ(C_Sign(session, data.data(), data.size(), nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 256u);
  EXPECT_EQ(service.RequestCount(), 2u) << "a length query sends nothing";
  std::vector<uint8_t> sig(n);
  ASSERT_EQ(C_Sign(session, data.data(), data.size(), sig.data(), &n), CKR_OK);
  EXPECT_EQ(n, 256u);
  EXPECT_EQ(sig, Signature(256));
  // `seen` is filled on the service's side, so its fields are read only after the third
  // conversation (list, login, signature) has completed.
  ASSERT_TRUE(service.WaitCompleted(3));
  EXPECT_EQ(seen.header.command, tolvane::CMD_SIGN);
  EXPECT_EQ(seen.header.pinMode, tolvane::PIN_FROM_CLIENT);
  // The label travels as two bytes per character: the 17 characters of "CertAutenticacion" make 34
  // bytes.
  EXPECT_EQ(seen.header.labelLength, 2 * 17u);
  EXPECT_EQ(seen.header.dataLength, 35u) << "the data went once";
  EXPECT_EQ(seen.pin, "1234");
  EXPECT_TRUE(seen.closedAfter);
  // The call that delivered the signature also ended the operation, so nothing is left to finish.
  EXPECT_EQ(C_SignFinal(session, sig.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(Pkcs11Signing, RequestLayoutForAFourLetterLabel) {
  LogIn();
  SignRequest seen;
  service.Then(SignConversation(seen, Confirmed(128)));
  ASSERT_EQ(C_SignInit(session, &rsa, kAbcdKey), CKR_OK);
  std::vector<uint8_t> data(35);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
  // The parts of 20 and 15 bytes must arrive as one block of 35 in a single request. The rising
  // byte values would reveal a swapped or repeated part.
  ASSERT_EQ(C_SignUpdate(session, data.data(), 20), CKR_OK);
  ASSERT_EQ(C_SignUpdate(session, data.data() + 20, 15), CKR_OK);
  std::vector<uint8_t> sig(128);
  CK_ULONG n = sig.size();
  ASSERT_EQ(C_SignFinal(session, sig.data(), &n), CKR_OK);
  ASSERT_TRUE(service.WaitCompleted(3));
  EXPECT_EQ(seen.header.labelLength, 8u);
  EXPECT_EQ(seen.header.dataLength, 35u);
  // Each letter is sent low byte first with no terminator, so "ABCD" takes 8 bytes and the data
  // starts directly behind it.
  std::vector<uint8_t> expected = {'A', 0, 'B', 0, 'C', 0, 'D', 0};
  expected.insert(expected.end(), data.begin(), data.end());
  EXPECT_EQ(seen.payload, expected);
  EXPECT_EQ(seen.pin, "1234");
}

TEST_F(Pkcs11Signing, WithoutLoginNothingReachesTheCard) {
  // An empty PIN would cost the card one of its tries: the module asks for a login first.
  const size_t before = service.Requests().size();
  EXPECT_EQ(C_SignInit(session, &rsa, kAuthKey), CKR_USER_NOT_LOGGED_IN);
  // A refused C_SignInit must leave no operation behind. C_SignFinal therefore reports a missing
  // operation even with a buffer large enough for the signature.
  std::vector<uint8_t> sig(256);
  CK_ULONG n = sig.size();
  EXPECT_EQ(C_SignFinal(session, sig.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(service.Requests().size(), before) << "the service was never asked";
  LogIn();
  C_Logout(session);
  EXPECT_EQ(C_SignInit(session, &rsa, kAuthKey), CKR_USER_NOT_LOGGED_IN)
      << "C_Logout clears the cached PIN";
}

TEST_F(Pkcs11Signing, TooSmallBufferKeepsTheOperation) {
  LogIn();
  SignRequest seen;
  service.Then(SignConversation(seen, Confirmed()));
  ASSERT_EQ(C_SignInit(session, &rsa, kAuthKey), CKR_OK);
  CK_BYTE abc[] = {0x61, 0x62, 0x63}, def[] = {0x64, 0x65, 0x66};
  ASSERT_EQ(C_SignUpdate(session, abc, 3), CKR_OK);
  ASSERT_EQ(C_SignUpdate(session, def, 3), CKR_OK);
  std::vector<uint8_t> sig(256);
  const size_t before = service.RequestCount();
  // One byte short of the 256-byte modulus, the closest length that must still be refused.
  CK_ULONG n = 255;
  EXPECT_EQ(C_SignFinal(session, sig.data(), &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 256u) << "the length it takes";
  // A missing length pointer is an error of the call and not of the operation: the next
  // C_SignFinal still signs.
  EXPECT_EQ(C_SignFinal(session, sig.data(), nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(service.RequestCount(), before) << "nothing was sent for a buffer too small";
  // The refused call left 256 in n, so the same buffer is now declared at its full size and the
  // retry goes through.
  EXPECT_EQ(C_SignFinal(session, sig.data(), &n), CKR_OK);
  EXPECT_EQ(sig, Signature(256));
  ASSERT_TRUE(service.WaitCompleted(3));
  EXPECT_EQ(service.RequestCount(), before + 1) << "one request for the signature";
  EXPECT_EQ(seen.header.dataLength, 6u);
  // Both parts lie behind the label, so the last six bytes of the payload are the whole data in
  // order.
  EXPECT_EQ(std::string(seen.payload.end() - 6, seen.payload.end()), "abcdef");
}

TEST_F(Pkcs11Signing, OutcomesAfterThePinTransfer) {
  struct Case {
    const char* what;
    Ending end;
    uint32_t firstWord;
    CK_RV expected;
  };
  // A refusal after the PIN gives CKR_FUNCTION_CANCELED whether it comes as the verdict word or as
  // the final status, but the same code in place of the PIN request gives CKR_FUNCTION_FAILED.
  // Other failure statuses in a final reply are returned unchanged, for example 13. A successful
  // status is not enough: the body must also match the modulus, so 100 or 4 bytes fail.
  const Case cases[] = {
      {"confirmed", Confirmed(), tolvane::STATUS_PIN_REQUIRED, CKR_OK},
      {"accepted without confirmation", {{tolvane::STATUS_ACCEPTED}, true, 0, Signature(256)},
       tolvane::STATUS_PIN_REQUIRED, CKR_OK},
      {"user refused", {{tolvane::STATUS_CONFIRM_REQUIRED}, true, tolvane::RESULT_CANCELLED, {}},
       tolvane::STATUS_PIN_REQUIRED, CKR_FUNCTION_CANCELED},
      {"refusal as the verdict word", {{tolvane::RESULT_CANCELLED}, false, 0, {}},
       tolvane::STATUS_PIN_REQUIRED, CKR_FUNCTION_CANCELED},
      {"service error passed on", {{tolvane::STATUS_CONFIRM_REQUIRED}, true, 13, {}},
       tolvane::STATUS_PIN_REQUIRED, 13},
      {"card error passed on", {{tolvane::STATUS_CONFIRM_REQUIRED}, true, tolvane::RESULT_CERT_EXPIRED, {}},
       tolvane::STATUS_PIN_REQUIRED, CK_RV(tolvane::RESULT_CERT_EXPIRED)},
      {"signature of the wrong length", Confirmed(100), tolvane::STATUS_PIN_REQUIRED, CKR_FUNCTION_FAILED},
      {"success status with an error length", {{tolvane::STATUS_CONFIRM_REQUIRED}, true, 0, {1, 2, 3, 4}},
       tolvane::STATUS_PIN_REQUIRED, CKR_FUNCTION_FAILED},
      {"service ends without a final reply", {{tolvane::STATUS_CONFIRM_REQUIRED}, false, 0, {}, false},
       tolvane::STATUS_PIN_REQUIRED, CKR_FUNCTION_FAILED},
      {"phone cancels before the PIN", {}, tolvane::RESULT_CANCELLED, CKR_FUNCTION_FAILED},
  };
  LogIn();
  // Starts from the conversations already held, the list and the login, so the first case waits
  // for number 3 and each further case for one more.
  size_t conversations = service.RequestCount();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // A new record for each case. The script writes into it, so the wait for the conversation has
    // to come before the iteration ends.
    SignRequest seen;
    service.Then(SignConversation(seen, k.end, k.firstWord));
    ASSERT_EQ(C_SignInit(session, &rsa, kAuthKey), CKR_OK);
    std::vector<uint8_t> sig(256), data(51, 1);
    CK_ULONG n = sig.size();
    EXPECT_EQ(C_Sign(session, data.data(), data.size(), sig.data(), &n), k.expected);
    if (k.expected == CKR_OK) {
      EXPECT_EQ(sig, Signature(256));
    }
    ASSERT_TRUE(service.WaitCompleted(++conversations));
    if (k.firstWord == tolvane::STATUS_PIN_REQUIRED && k.end.waitForClose) {
      EXPECT_TRUE(seen.closedAfter);
      // Once the PIN is sent the module has nothing more to say, even when the outcome is a
      // failure. Any byte here would be a stray one.
      EXPECT_TRUE(seen.afterward.empty());
    }
    // Whatever the outcome, the operation is over.
    EXPECT_EQ(C_SignFinal(session, sig.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
  }
}

TEST_F(Pkcs11Signing, SignInitThatFailsStartsNothing) {
  LogIn();
  // `pss` doubles as the parameter of `withParameter`. Only its presence matters, since
  // CKM_RSA_PKCS takes no parameter at all.
  CK_MECHANISM pss{CKM_RSA_PKCS_PSS, nullptr, 0}, withParameter{CKM_RSA_PKCS, &pss, sizeof(pss)};
  CK_MECHANISM sha256pss{CKM_SHA256_RSA_PKCS_PSS, nullptr, 0}, x509{CKM_RSA_X_509, nullptr, 0};
  struct Case {
    const char* what;
    CK_MECHANISM_PTR mechanism;
    CK_OBJECT_HANDLE key;
    CK_RV expected;
  };
  const Case cases[] = {
      {"public key", &rsa, 1, CKR_ATTRIBUTE_TYPE_INVALID},
      {"certificate", &rsa, 3, CKR_ATTRIBUTE_TYPE_INVALID},
      {"no such object", &rsa, 99, CKR_KEY_HANDLE_INVALID},
      {"no mechanism", nullptr, kAuthKey, CKR_ARGUMENTS_BAD},
      {"PSS (TLS 1.3)", &pss, kAuthKey, CKR_MECHANISM_INVALID},
      {"SHA-256 with PSS", &sha256pss, kAuthKey, CKR_MECHANISM_INVALID},
      {"raw RSA", &x509, kAuthKey, CKR_MECHANISM_INVALID},
      {"a parameter for a mechanism that takes none", &withParameter, kAuthKey, CKR_MECHANISM_PARAM_INVALID},
  };
  const size_t before = service.RequestCount();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(C_SignInit(session, k.mechanism, k.key), k.expected);
    // No operation is left behind: a length query finds none, and the next C_SignInit works.
    CK_ULONG n = 0;
    EXPECT_EQ(C_Sign(session, nullptr, 0, nullptr, &n), CKR_OPERATION_NOT_INITIALIZED);
    // Shows that the refused call did not block the session, and at the same time gives the checks
    // below an active operation to hold on to.
    ASSERT_EQ(C_SignInit(session, &rsa, kAuthKey), CKR_OK);
    EXPECT_EQ(C_SignInit(session, &rsa, kAuthKey), CKR_OPERATION_ACTIVE) << "active until C_SignFinal";
    EXPECT_EQ(C_SignFinal(session, nullptr, &n), CKR_OK) << "a length query keeps it";
    EXPECT_EQ(C_SignInit(session, &rsa, kAuthKey), CKR_OPERATION_ACTIVE);
    C_CloseSession(OpenSession());  // another session's close leaves this one's operation
    EXPECT_EQ(C_SignInit(session, &rsa, kAuthKey), CKR_OPERATION_ACTIVE);
    // A closed session drops its operation (and, as the last one, the login).
    C_CloseSession(session);
    // The key handle stays usable in the new session without another search. Only the login is
    // lost with the last session, so each of the 8 cases adds exactly one request, which the count
    // after the loop relies on.
    session = OpenSession();
    LogIn();
  }
  EXPECT_EQ(service.RequestCount(), before + std::size(cases)) << "only the logins reached the service";
  // The same null pointer with length 4 is tried twice. Without an operation the missing operation
  // is reported first; only with one active does the bad argument count.
  EXPECT_EQ(C_SignUpdate(session, nullptr, 4), CKR_OPERATION_NOT_INITIALIZED);
  ASSERT_EQ(C_SignInit(session, &rsa, kAuthKey), CKR_OK);
  EXPECT_EQ(C_SignUpdate(session, nullptr, 4), CKR_ARGUMENTS_BAD);
  // The handle is checked before anything else, so the null pointers in this call do not change
  // the answer.
  EXPECT_EQ(C_Sign(session + 7, nullptr, 0, nullptr, nullptr), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(Pkcs11Signing, ServiceAbsentEndsTheOperation) {
  LogIn();
  ::unlink(tolvane::kRendezvousSocketPath);
  // Starting a signature needs no service: key and mechanism are checked inside the module, and
  // the absence shows only when the request has to go out.
  ASSERT_EQ(C_SignInit(session, &rsa, kAuthKey), CKR_OK);
  std::vector<uint8_t> sig(256);
  CK_ULONG n = sig.size();
  EXPECT_EQ(C_Sign(session, sig.data(), 20, sig.data(), &n), CKR_FUNCTION_FAILED);
  // Unlike a buffer that is too small, a service that cannot be reached ends the operation.
  EXPECT_EQ(C_SignFinal(session, sig.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
}

namespace {

// The card's part: a PKCS#1 v1.5 signature over exactly the bytes the module sent.
std::vector<uint8_t> CardSignature(EVP_PKEY* key, const std::vector<uint8_t>& data) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
  size_t n = 0;
  // Padding can be set only after the sign init. No digest is set, so OpenSSL pads the bytes as
  // they are and adds no DigestInfo of its own: a wrong prefix from the module stays wrong and the
  // verification catches it. The call with a null buffer yields the size to allocate.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &n, data.data(), data.size()) != 1) {
    return {};
  }
  std::vector<uint8_t> sig(n);
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &n, data.data(), data.size()) != 1) return {};
  sig.resize(n);
  return sig;
}

// What a verifier makes of it: OpenSSL's own hash-and-verify over the message.
bool Verifies(EVP_PKEY* key, const char* digest, const std::string& message, const std::vector<uint8_t>& sig) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The verifier hashes the message and builds the expected DigestInfo itself, so it is
  // independent of the module's encoding. An OpenSSL failure also counts as not verified.
  return ctx && EVP_DigestVerifyInit_ex(ctx.get(), nullptr, digest, nullptr, nullptr, key, nullptr) == 1 &&
         EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), reinterpret_cast<const uint8_t*>(message.data()),
                          message.size()) == 1;
}

// Stands for a service whose card really signs. `key` and `signedData` are used while the
// conversation runs, so both must outlive it.
Script CardSigns(EVP_PKEY* key, std::vector<uint8_t>& signedData) {
  return [key, &signedData](Conversation& c) {
    tolvane::_RUVO_COMMAND_DATA h{};
    if (!c.ReadHeader(h)) return;
    const auto payload = c.ReadBytes(h.labelLength + h.dataLength);
    // The label only selects the key, so it is cut off and the card signs the data alone.
    signedData.assign(payload.begin() + h.labelLength, payload.end());
    c.Word(tolvane::STATUS_PIN_REQUIRED);
    tolvane::_STATUS_HEADER t{};
    std::string pin;
    if (!c.ReadPinTransfer(t, pin)) return;
    c.Word(tolvane::STATUS_CONFIRM_REQUIRED);
    c.Reply(0, CardSignature(key, signedData));
  };
}

// How a test hands the module its data.
enum class Way { AtOnce, InParts, LengthAskedWithoutData };

const char* WayName(Way way) {
  switch (way) {
    case Way::AtOnce: return "at once";
    case Way::InParts: return "in parts";
    default: return "length asked without data";
  }
}

}  // namespace

TEST_F(Pkcs11Signing, HashAndSignMechanismsMakeSignaturesThatVerify) {
  // Each mechanism is paired with the digest name that OpenSSL uses for the check.
  const std::pair<CK_MECHANISM_TYPE, const char*> mechanisms[] = {
      {CKM_SHA1_RSA_PKCS, "SHA1"},     {CKM_SHA224_RSA_PKCS, "SHA224"}, {CKM_SHA256_RSA_PKCS, "SHA256"},
      {CKM_SHA384_RSA_PKCS, "SHA384"}, {CKM_SHA512_RSA_PKCS, "SHA512"},
  };
  LogIn();
  // The private key belonging to kAuthKey's certificate, so the service can sign in the card's
  // place and the test can verify with the same key pair.
  EVP_PKEY* key = Certs().auth2048.key.get();
  const std::string message = "The quick brown fox jumps over the lazy dog, in three parts";
  size_t conversations = service.RequestCount();
  for (const auto& [type, digest] : mechanisms) {
    for (Way way : {Way::AtOnce, Way::InParts, Way::LengthAskedWithoutData}) {
      SCOPED_TRACE(std::string(digest) + " " + WayName(way));
      std::vector<uint8_t> signedData;
      service.Then(CardSigns(key, signedData));
      CK_MECHANISM m{type, nullptr, 0};
      ASSERT_EQ(C_SignInit(session, &m, kAuthKey), CKR_OK);
      std::vector<uint8_t> sig(256);
      CK_ULONG n = 0;
      // The PKCS#11 prototypes take data through non-const pointers, hence the cast on a constant
      // message.
      auto* bytes = reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(message.data()));
      if (way == Way::InParts) {
        ASSERT_EQ(C_SignUpdate(session, bytes, 10), CKR_OK);
        // An empty part is allowed in the middle and must neither change the hash nor end the
        // operation.
        ASSERT_EQ(C_SignUpdate(session, bytes + 10, 0), CKR_OK);
        ASSERT_EQ(C_SignUpdate(session, bytes + 10, message.size() - 10), CKR_OK);
        // The length query comes after all the data is in. It must not use up the hash, because
        // the next call still has to sign it.
        ASSERT_EQ(C_SignFinal(session, nullptr, &n), CKR_OK);
        ASSERT_EQ(C_SignFinal(session, sig.data(), &n), CKR_OK);
      } else {
        // The usual two calls: the data comes twice and is hashed once. A length query
        // without data leaves the data to the second call.
        if (way == Way::AtOnce) ASSERT_EQ(C_Sign(session, bytes, message.size(), nullptr, &n), CKR_OK);
        else ASSERT_EQ(C_Sign(session, nullptr, 0, nullptr, &n), CKR_OK);
        ASSERT_EQ(n, 256u);
        // In the AtOnce case the message has already been passed with the length query. Hashing it
        // again would give the digest of the message twice over, and the verification would fail.
        ASSERT_EQ(C_Sign(session, bytes, message.size(), sig.data(), &n), CKR_OK);
      }
      ASSERT_TRUE(service.WaitCompleted(++conversations));
      EXPECT_EQ(n, 256u);
      EXPECT_TRUE(Verifies(key, digest, message, sig)) << "the DigestInfo the card signed was wrong";
      // The counter-check: a message with one more character must be refused, which shows that
      // Verifies can say no.
      EXPECT_FALSE(Verifies(key, digest, message + ".", sig));
    }
  }
}
