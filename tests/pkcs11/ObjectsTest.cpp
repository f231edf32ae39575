// SPDX-License-Identifier: LGPL-2.1-or-later
// Certificate fetch, objects, search and attribute reads.
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ModuleFixture.h"
#include "RuvoPKCS11_KeyObjects.h"
#include "ServiceScripts.h"

using namespace pkcs11test;

namespace {

// Fixture for the tests that need an open session. C_FindObjectsInit does the fetch, so a test
// queues what the service shall answer with service.Then before that call. C_GetAttributeValue
// asks the service for nothing and reads the objects left by the last fetch, which is why several
// tests call Find({}) and drop its result.
class Pkcs11Objects : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on with a
    // service that is not Ok.
    ASSERT_TRUE(service.Ok());
    session = OpenSession();
  }

  // One search step after a fresh fetch of `body`.
  std::vector<CK_OBJECT_HANDLE> Find(std::vector<CK_ATTRIBUTE> tmpl,
                                     const std::vector<uint8_t>& body = TwoCertificateList()) {
    service.Then(ServeList(body));
    // 30 slots are more than the 20 handles one search gives, so a single C_FindObjects call
    // collects everything.
    std::vector<CK_OBJECT_HANDLE> found(30);
    CK_ULONG n = 0;
    // Null with a count of 0 is the form that matches every object; data() of an empty vector need
    // not be null, so it is replaced here.
    EXPECT_EQ(C_FindObjectsInit(session, tmpl.empty() ? nullptr : tmpl.data(), tmpl.size()), CKR_OK);
    EXPECT_EQ(C_FindObjects(session, found.data(), found.size(), &n), CKR_OK);
    // Without this the search would stay active and the next Find on the same session would get
    // CKR_OPERATION_ACTIVE.
    EXPECT_EQ(C_FindObjectsFinal(session), CKR_OK);
    // n stays 0 when no step fills it, so a failed search comes back as an empty vector beside the
    // recorded failures.
    found.resize(n);
    return found;
  }

  ScriptedService service;
  CK_SESSION_HANDLE session = 0;
};

// The attribute only points at `v`, which must outlive the call that uses it. The const_cast is
// needed because the same struct serves templates, which are read, and attribute reads, which are
// written through pValue.
CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const void* v, CK_ULONG n) {
  return CK_ATTRIBUTE{type, const_cast<void*>(v), n};
}

// Parses `cert` and gives back the part that `encode` writes, so expected values come from OpenSSL
// and not from the module under test.
std::vector<uint8_t> Der(const std::vector<uint8_t>& cert, int (*encode)(X509*, unsigned char**)) {
  // d2i_X509 moves the pointer it is given past what it parsed, hence a separate variable.
  const unsigned char* p = cert.data();
  X509* x = d2i_X509(nullptr, &p, long(cert.size()));
  // Null makes the i2d function allocate the buffer itself and store its address here; that buffer
  // must go back through OPENSSL_free.
  unsigned char* out = nullptr;
  int n = encode(x, &out);
  std::vector<uint8_t> bytes(out, out + n);
  OPENSSL_free(out);
  X509_free(x);
  return bytes;
}

// Gives i2d_X509_NAME the signature that Der takes. The name still belongs to `x` and is not freed
// here.
int EncodeSubject(X509* x, unsigned char** out) { return i2d_X509_NAME(X509_get_subject_name(x), out); }

// Templates carry addresses, so the values they compare with need storage that lasts through the
// search.
const CK_OBJECT_CLASS kPrivate = CKO_PRIVATE_KEY;
const CK_OBJECT_CLASS kCert = CKO_CERTIFICATE;
const CK_KEY_TYPE kRsa = CKK_RSA;

}  // namespace

TEST_F(Pkcs11Objects, TwoCertificatesGiveSixObjectsInOrderWithStableHandles) {
  EXPECT_EQ(Find({}), (std::vector<CK_OBJECT_HANDLE>{1, 2, 3, 4, 5, 6}));
  // The second search must number the objects as the first did, since an application may keep its
  // handles between searches.
  EXPECT_EQ(Find({}), (std::vector<CK_OBJECT_HANDLE>{1, 2, 3, 4, 5, 6}));
  const CK_OBJECT_CLASS expected[] = {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY, CKO_CERTIFICATE};
  for (CK_OBJECT_HANDLE h = 1; h <= 6; ++h) {
    // 99 is none of the expected classes, so a read that reports success without writing is
    // noticed.
    CK_OBJECT_CLASS cls = 99;
    CK_ATTRIBUTE a = Attr(CKA_CLASS, &cls, sizeof(cls));
    ASSERT_EQ(C_GetAttributeValue(session, h, &a, 1), CKR_OK);
    EXPECT_EQ(a.ulValueLen, sizeof(CK_ULONG));
    // Each certificate gives three objects in a fixed order: handle 5 gives (5 - 1) % 3 = 1, the
    // private key of the second certificate.
    EXPECT_EQ(cls, expected[(h - 1) % 3]) << h;
  }
  // The service was asked once per search.
  EXPECT_EQ(service.RequestCount(), 2u);
}

// The module keeps the objects of the last list and reuses them while the service sends the
// same bytes; any change of the list, even one that keeps its labels and length, or a failed
// fetch in between, must still give the objects of the list just fetched.
TEST_F(Pkcs11Objects, ObjectsFollowEveryChangeOfTheList) {
  const auto& c = Certs();
  const auto ab = CertificateList({{"A", c.auth2048.der}, {"B", c.sign1024.der}});
  // Same labels in the same places and the same two certificates, only exchanged, so neither the
  // labels nor the total length tell this list from `ab`.
  const auto swapped = CertificateList({{"A", c.sign1024.der}, {"B", c.auth2048.der}});
  const auto single = CertificateList({{"A", c.sign1024.der}});
  const auto failure = [](Conversation& conv) {
    tolvane::_RUVO_COMMAND_DATA h{};
    conv.ReadHeader(h);
    conv.FailureReply(tolvane::RESULT_CANCELLED);
  };
  struct Step {
    const std::vector<uint8_t>* list;  // null: the fetch fails
    std::vector<std::vector<uint8_t>> certificates;  // handles 3, 6, ... in order
  };
  // The repeated `ab` covers reuse and `swapped` a change of content alone. `single` comes both
  // before and after the failed fetch, so bytes equal to the last good list must still give
  // objects once a failure has come between.
  const Step steps[] = {
      {&ab, {c.auth2048.der, c.sign1024.der}},      {&ab, {c.auth2048.der, c.sign1024.der}},
      {&swapped, {c.sign1024.der, c.auth2048.der}}, {&single, {c.sign1024.der}},
      {nullptr, {}},                                {&single, {c.sign1024.der}},
      {&ab, {c.auth2048.der, c.sign1024.der}},
  };
  int n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(n++);
    if (step.list == nullptr) {
      service.Then(failure);
      EXPECT_EQ(C_FindObjectsInit(session, nullptr, 0), CKR_FUNCTION_FAILED);
      // A failed C_FindObjectsInit leaves no search active, so there is nothing to finish.
      continue;
    }
    const auto found = Find({}, *step.list);
    ASSERT_EQ(found.size(), 3 * step.certificates.size());
    for (size_t i = 0; i < step.certificates.size(); ++i) {
      std::vector<uint8_t> value(4096);
      CK_ULONG bits = 0;
      CK_ATTRIBUTE cert = Attr(CKA_VALUE, value.data(), value.size());
      CK_ATTRIBUTE key = Attr(CKA_MODULUS_BITS, &bits, sizeof(bits));
      // Certificate i, counted from 0, owns handles 3i + 1 to 3i + 3: for i = 1 the public key is
      // 4 and the certificate 6.
      ASSERT_EQ(C_GetAttributeValue(session, 3 * i + 3, &cert, 1), CKR_OK);
      ASSERT_EQ(C_GetAttributeValue(session, 3 * i + 1, &key, 1), CKR_OK);
      value.resize(cert.ulValueLen);
      EXPECT_EQ(value, step.certificates[i]) << i;
      EXPECT_EQ(bits, step.certificates[i] == c.auth2048.der ? 2048u : 1024u) << i;
    }
    CK_ULONG cls = 0;
    CK_ATTRIBUTE beyond = Attr(CKA_CLASS, &cls, sizeof(cls));
    // The first handle past the list must be unknown. After `single` that is 4, which the longer
    // list before it had used, so objects left over from that list would show here.
    EXPECT_EQ(C_GetAttributeValue(session, found.size() + 1, &beyond, 1), CKR_OBJECT_HANDLE_INVALID);
  }
}

TEST_F(Pkcs11Objects, SearchTemplates) {
  EXPECT_EQ(Find({Attr(CKA_CLASS, &kPrivate, sizeof(kPrivate))}), (std::vector<CK_OBJECT_HANDLE>{2, 5}));
  // All attributes of a template must match: handle 3 is a certificate too but has another ID, and
  // 4 and 5 are of another class.
  EXPECT_EQ(Find({Attr(CKA_CLASS, &kCert, sizeof(kCert)), Attr(CKA_ID, "ABCD", 4)}),
            (std::vector<CK_OBJECT_HANDLE>{6}));
  // A certificate object does not match on a key type, even though the key in it is RSA.
  EXPECT_TRUE(Find({Attr(CKA_CLASS, &kCert, sizeof(kCert)), Attr(CKA_KEY_TYPE, &kRsa, sizeof(kRsa))}).empty());
  // "ABC" is only the beginning of the label "ABCD".
  EXPECT_TRUE(Find({Attr(CKA_LABEL, "ABC", 3)}).empty()) << "lengths must match too";
}

TEST_F(Pkcs11Objects, SearchStepsAndTheTwentyHandleLimit) {
  service.Then(ServeList(TwoCertificateList()));
  ASSERT_EQ(C_FindObjectsInit(session, nullptr, 0), CKR_OK);
  // The refused second start must leave the first search as it was; the steps below still get all
  // six handles from it.
  EXPECT_EQ(C_FindObjectsInit(session, nullptr, 0), CKR_OPERATION_ACTIVE);
  CK_OBJECT_HANDLE found[10] = {};
  // 77 is no count this search could give, so a write by the call with a zero maximum would be
  // seen.
  CK_ULONG n = 77;
  EXPECT_EQ(C_FindObjects(session, found, 0, &n), CKR_OK);
  EXPECT_EQ(n, 77u) << "a zero maximum leaves the count alone";
  EXPECT_EQ(C_FindObjects(session, found, 10, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_FindObjects(session, nullptr, 10, &n), CKR_ARGUMENTS_BAD);
  // The two refused calls above must not have moved the search on: all six handles are still to
  // come.
  EXPECT_EQ(C_FindObjects(session, found, 10, &n), CKR_OK);
  EXPECT_EQ(n, 6u);
  // A search that has run out still succeeds, with a count of 0, and stays active until
  // C_FindObjectsFinal.
  EXPECT_EQ(C_FindObjects(session, found, 10, &n), CKR_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(C_FindObjectsFinal(session), CKR_OK);
  EXPECT_EQ(C_FindObjects(session, found, 10, &n), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(C_FindObjectsFinal(session), CKR_OPERATION_NOT_INITIALIZED);

  // One handle at a time, as pkcs11-tool and p11tool ask: every object once, then none.
  service.Then(ServeList(TwoCertificateList()));
  ASSERT_EQ(C_FindObjectsInit(session, nullptr, 0), CKR_OK);
  std::vector<CK_OBJECT_HANDLE> oneByOne;
  // Eight calls for six objects: the last two must succeed and give none.
  for (int call = 1; call <= 8; ++call) {
    ASSERT_EQ(C_FindObjects(session, found, 1, &n), CKR_OK);
    if (n == 1) oneByOne.push_back(found[0]);
  }
  EXPECT_EQ(oneByOne, (std::vector<CK_OBJECT_HANDLE>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(C_FindObjectsFinal(session), CKR_OK);

  // Two at a time resumes as well.
  service.Then(ServeList(TwoCertificateList()));
  ASSERT_EQ(C_FindObjectsInit(session, nullptr, 0), CKR_OK);
  ASSERT_EQ(C_FindObjects(session, found, 2, &n), CKR_OK);
  ASSERT_EQ(n, 2u);
  ASSERT_EQ(C_FindObjects(session, found + 2, 2, &n), CKR_OK);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(found[2], 3u);
  EXPECT_EQ(found[3], 4u);
  EXPECT_EQ(C_FindObjectsFinal(session), CKR_OK);
}

// Does not use the fixture, so it initialises and finalises the module itself.
TEST(Pkcs11Search, AtMostTwentyHandlesPerSearch) {
  // Seven certificates make 21 objects: a search hands out 20 of them.
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  ScriptedService service;
  // Seven equal entries still count as seven certificates; nothing is merged, or the 20 handles
  // would not be reached.
  std::vector<ListEntry> entries(7, ListEntry{"ABCD", Certs().sign1024.der});
  service.Then(ServeList(CertificateList(entries)));
  CK_SESSION_HANDLE session = 0;
  ASSERT_EQ(C_OpenSession(kSlotId, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
  ASSERT_EQ(C_FindObjectsInit(session, nullptr, 0), CKR_OK);
  CK_OBJECT_HANDLE found[30];
  CK_ULONG n = 0, total = 0;
  // Ten calls of three could take 30 handles, so a total of 20 comes from the limit and not from
  // too few calls.
  for (int call = 0; call < 10; ++call) {
    ASSERT_EQ(C_FindObjects(session, found, 3, &n), CKR_OK);
    total += n;
  }
  EXPECT_EQ(total, 20u);
  C_Finalize(nullptr);
}

TEST_F(Pkcs11Objects, TemplateAttributeWithoutValueStartsNoSearch) {
  service.Then(ServeList(TwoCertificateList()));
  CK_ATTRIBUTE noValue = Attr(CKA_LABEL, nullptr, 0);
  EXPECT_EQ(C_FindObjectsInit(session, &noValue, 1), CKR_ATTRIBUTE_VALUE_INVALID);
  CK_OBJECT_HANDLE h[2];
  CK_ULONG n = 0;
  // Shows that the refused template left no half-started search behind.
  EXPECT_EQ(C_FindObjects(session, h, 2, &n), CKR_OPERATION_NOT_INITIALIZED);
  // A null template is accepted only with a count of 0.
  EXPECT_EQ(C_FindObjectsInit(session, nullptr, 1), CKR_ARGUMENTS_BAD);
}

TEST_F(Pkcs11Objects, AttributeReadsLengthThenValueAndTheErrors) {
  Find({});
  const auto& auth = Certs().auth2048;
  // Length first, then the value.
  CK_ATTRIBUTE a = Attr(CKA_MODULUS, nullptr, 0);
  // A null pValue asks for the length alone: a 2048-bit modulus takes 256 bytes.
  ASSERT_EQ(C_GetAttributeValue(session, 2, &a, 1), CKR_OK);
  EXPECT_EQ(a.ulValueLen, 256u);
  std::vector<uint8_t> modulus(a.ulValueLen);
  a.pValue = modulus.data();
  ASSERT_EQ(C_GetAttributeValue(session, 2, &a, 1), CKR_OK);
  EXPECT_EQ(modulus, auth.modulus);

  uint8_t small[10];
  a = Attr(CKA_MODULUS, small, sizeof(small));
  EXPECT_EQ(C_GetAttributeValue(session, 1, &a, 1), CKR_BUFFER_TOO_SMALL);
  // A buffer that is too small does not get the needed length back; a caller has to ask for it
  // with a null pValue.
  EXPECT_EQ(a.ulValueLen, CK_UNAVAILABLE_INFORMATION);

  char label[64] = {};
  uint8_t mod[300];
  CK_ATTRIBUTE two[] = {Attr(CKA_LABEL, label, sizeof(label)), Attr(CKA_MODULUS, mod, sizeof(mod))};
  // A certificate object has no modulus. The call reports that, yet the label beside it must still
  // be filled in: one failing attribute does not stop the others.
  EXPECT_EQ(C_GetAttributeValue(session, 3, two, 2), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(std::string(label, two[0].ulValueLen), "CertAutenticacion");
  EXPECT_EQ(two[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);

  a = Attr(CKA_PRIVATE_EXPONENT, mod, sizeof(mod));
  // The private exponent is answered with success and an empty value, not with an error code.
  EXPECT_EQ(C_GetAttributeValue(session, 2, &a, 1), CKR_OK);
  EXPECT_EQ(a.ulValueLen, 0u);

  // The private keys tell their size too (2048 and 1024 bits).
  for (CK_OBJECT_HANDLE key : {2, 5}) {
    CK_ULONG bits = 0;
    a = Attr(CKA_MODULUS_BITS, &bits, sizeof(bits));
    EXPECT_EQ(C_GetAttributeValue(session, key, &a, 1), CKR_OK) << key;
    EXPECT_EQ(bits, key == 2 ? 2048u : 1024u);
  }

  EXPECT_EQ(C_GetAttributeValue(session, 99, &a, 1), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(C_GetAttributeValue(session, 2, nullptr, 1), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_GetAttributeValue(session + 1, 2, &a, 1), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(Pkcs11Objects, CertificateObjectValues) {
  Find({});
  const auto& auth = Certs().auth2048;
  std::vector<uint8_t> value(4096), subject(512), skid(64), akid(64);
  // 0x55 is neither CK_TRUE nor CK_FALSE, so the check below proves that the module wrote the
  // value.
  CK_BBOOL trusted = 0x55;
  CK_ULONG category = 0, bits = 0;
  CK_MECHANISM_TYPE allowed[4] = {};
  CK_ATTRIBUTE cert[] = {
      Attr(CKA_VALUE, value.data(), value.size()),
      Attr(CKA_SUBJECT, subject.data(), subject.size()),
      Attr(CKA_TRUSTED, &trusted, sizeof(trusted)),
      Attr(CKA_CERTIFICATE_CATEGORY, &category, sizeof(category)),
      Attr(CKA_HASH_OF_SUBJECT_PUBLIC_KEY, skid.data(), skid.size()),
      Attr(CKA_HASH_OF_ISSUER_PUBLIC_KEY, akid.data(), akid.size()),
  };
  ASSERT_EQ(C_GetAttributeValue(session, 3, cert, 6), CKR_OK);
  value.resize(cert[0].ulValueLen);
  subject.resize(cert[1].ulValueLen);
  EXPECT_EQ(value, auth.der);
  EXPECT_EQ(subject, Der(auth.der, EncodeSubject));
  EXPECT_EQ(trusted, CK_FALSE) << "the card's certificate is no trust anchor";
  EXPECT_EQ(category, 1u);
  EXPECT_EQ(cert[4].ulValueLen, 20u);
  EXPECT_EQ(cert[5].ulValueLen, 20u);
  // In a self-signed certificate the issuer's key is the subject's own, so both identifiers must
  // be equal.
  EXPECT_TRUE(std::equal(skid.begin(), skid.begin() + 20, akid.begin())) << "self-signed";

  CK_ATTRIBUTE key[] = {Attr(CKA_MODULUS_BITS, &bits, sizeof(bits)),
                        Attr(CKA_ALLOWED_MECHANISMS, allowed, sizeof(allowed))};
  ASSERT_EQ(C_GetAttributeValue(session, 1, key, 2), CKR_OK);
  EXPECT_EQ(bits, 2048u);
  // There is room for four mechanisms; the length shows that exactly one is given.
  EXPECT_EQ(key[1].ulValueLen, sizeof(CK_MECHANISM_TYPE));
  EXPECT_EQ(allowed[0], CKM_RSA_PKCS);
}

TEST_F(Pkcs11Objects, CertificateWithoutKeyIdentifiersGivesEmptyHashes) {
  Find({}, CertificateList({{"SinIds", Certs().noKeyIds.der}}));
  uint8_t buf[64];
  // Both attributes may share one buffer because only their lengths are checked, and both must be
  // 0.
  CK_ATTRIBUTE a[] = {Attr(CKA_HASH_OF_SUBJECT_PUBLIC_KEY, buf, sizeof(buf)),
                      Attr(CKA_HASH_OF_ISSUER_PUBLIC_KEY, buf, sizeof(buf))};
  ASSERT_EQ(C_GetAttributeValue(session, 3, a, 2), CKR_OK);
  EXPECT_EQ(a[0].ulValueLen, 0u);
  EXPECT_EQ(a[1].ulValueLen, 0u);
}

TEST_F(Pkcs11Objects, FailureReplyFailsAtOnceAndEmptiesTheList) {
  // Fills the list first, so that handle 1 being invalid at the end proves that the failure
  // emptied it.
  Find({});
  service.Then([](Conversation& c) {
    tolvane::_RUVO_COMMAND_DATA h{};
    c.ReadHeader(h);
    c.FailureReply(tolvane::RESULT_CANCELLED);
    c.PeerClosed();  // keeps the connection open until the module lets go
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(C_FindObjectsInit(session, nullptr, 0), CKR_FUNCTION_FAILED);
  // The script holds its connection open until the module closes it, so the module must act on the
  // failure reply itself and not wait for more data or a timeout.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
  uint8_t buf[8];
  CK_ATTRIBUTE a = Attr(CKA_CLASS, buf, sizeof(buf));
  EXPECT_EQ(C_GetAttributeValue(session, 1, &a, 1), CKR_OBJECT_HANDLE_INVALID);
  CK_OBJECT_HANDLE h[2];
  CK_ULONG n = 0;
  EXPECT_EQ(C_FindObjects(session, h, 2, &n), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(Pkcs11Objects, BodyShorterThanAnnouncedFails) {
  service.Then([](Conversation& c) {
    tolvane::_RUVO_COMMAND_DATA h{};
    c.ReadHeader(h);
    // Announces a body of 1000 bytes, of which only 5 follow.
    uint32_t header[2] = {0, 1000};
    tolvane::SendOnce(c.Fd(), header, sizeof(header));
    tolvane::SendOnce(c.Fd(), "short", 5);
  });
  EXPECT_EQ(C_FindObjectsInit(session, nullptr, 0), CKR_FUNCTION_FAILED);
}

namespace {

struct ListCase {
  const char* what;
  std::vector<uint8_t> body;
  // The result expected of BuildKeyObjects. A list can be accepted and still keep no certificate,
  // as with a count of zero.
  bool accepted;
  std::vector<std::string> labels;  // of the certificates kept, in order
};

// `drop` must not exceed the size of the body, as the subtraction is unsigned.
std::vector<uint8_t> Truncated(std::vector<uint8_t> body, size_t drop) {
  body.resize(body.size() - drop);
  return body;
}

// Overwrites the count, the first four bytes of a list, and leaves the entries as they are; the
// body must hold at least those four bytes.
std::vector<uint8_t> WithCount(std::vector<uint8_t> body, uint32_t count) {
  std::memcpy(body.data(), &count, 4);
  return body;
}

}  // namespace

TEST(Pkcs11CertificateList, MalformedListsNeverOverreadAndBadCertificatesAreLeftOut) {
  const auto& c = Certs();
  std::vector<uint8_t> garbage = {0x30, 0x03, 0x02, 0x01, 0x01};
  std::vector<uint8_t> hugeLabel = CertificateList({{"A", c.sign1024.der}});
  uint32_t big = 0xFFFFFFF0;
  // The first entry's label length follows the four-byte count, hence offset 4. The value lies so
  // near the top of 32 bits that adding 16 wraps to 0, which a bounds check done by 32-bit
  // addition would let through.
  std::memcpy(hugeLabel.data() + 4, &big, 4);
  // Two kinds of damage are told apart. Where a count or length runs past the bytes there are, the
  // whole list is refused and no object remains; where only a certificate is unusable, its entry
  // is dropped and the others are kept.
  const ListCase cases[] = {
      {"empty body", {}, false, {}},
      {"count only, zero", CertificateList({}), true, {}},
      {"two good", TwoCertificateList(), true, {"CertAutenticacion", "ABCD"}},
      {"count larger than the entries", WithCount(CertificateList({{"A", c.sign1024.der}}), 2), false, {}},
      {"certificate cut short", Truncated(CertificateList({{"A", c.sign1024.der}}), 10), false, {}},
      {"label length past the end", hugeLabel, false, {}},
      {"certificate length missing", Truncated(CertificateList({{"A", {}}}), 4), false, {}},
      {"garbage certificate left out",
       CertificateList({{"Bad", garbage}, {"ABCD", c.sign1024.der}}), true, {"ABCD"}},
      {"EC key left out", CertificateList({{"Ec", c.ec.der}, {"ABCD", c.sign1024.der}}), true, {"ABCD"}},
      {"empty certificate left out", CertificateList({{"Nada", {}}}), true, {}},
      {"trailing bytes ignored",
       [&] { auto b = CertificateList({{"ABCD", c.sign1024.der}}); b.push_back(7); return b; }(),
       true, {"ABCD"}},
  };
  for (const ListCase& lc : cases) {
    SCOPED_TRACE(lc.what);
    // Starts with one element, so that the size check also shows that old content is cleared, for
    // refused lists too.
    std::vector<OBJECT_INFO> objects(1);
    EXPECT_EQ(BuildKeyObjects(lc.body.data(), lc.body.size(), objects), lc.accepted);
    ASSERT_EQ(objects.size(), lc.labels.size() * 3);
    for (size_t i = 0; i < objects.size(); ++i) {
      // Handles are numbered after the bad certificates are dropped: "ABCD" behind a dropped entry
      // gets 1 to 3, not 4 to 6.
      EXPECT_EQ(objects[i].handle, i + 1);
      // The label is expected at index 4 in all three kinds of object, so a change in the order of
      // attributes must be followed here.
      const auto& label = objects[i].attributes[4];
      EXPECT_EQ(label.type, CKA_LABEL);
      EXPECT_EQ(std::string(label.bytes.begin(), label.bytes.end()), lc.labels[i / 3]);
    }
  }
}

// The service answers a certificate request with the result of its last request, which a
// login or signature given up just before (here or in another process) leaves as a failure:
// the search tries again after a probe, a few times, and fails only when the failure stays.
TEST_F(Pkcs11Objects, FailureRepliesAreTriedAgainAfterAProbe) {
  const auto failure = [](Conversation& conv) {
    tolvane::_RUVO_COMMAND_DATA h{};
    if (conv.ReadHeader(h) && h.command == tolvane::CMD_GET_CERTIFICATES) conv.FailureReply(tolvane::RESULT_CANCELLED);
  };
  struct Case {
    int failures;  // failure replies before the list
    CK_RV expected;
  };
  // The module makes up to four tries: after three failures the fourth still gets the list, while
  // a fourth failure is final.
  const Case cases[] = {{1, CKR_OK}, {3, CKR_OK}, {4, CKR_FUNCTION_FAILED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failures);
    std::vector<uint32_t> commands;
    // The probe script adds to `commands` while it serves a connection, apart from the test's own
    // code, so both sides take this lock.
    std::mutex seen;
    // Only records the command and sends no reply.
    const auto probe = [&](Conversation& conv) {
      tolvane::_RUVO_COMMAND_DATA h{};
      conv.ReadHeader(h);
      std::lock_guard<std::mutex> lock(seen);
      commands.push_back(h.command);
    };
    for (int i = 0; i < c.failures; ++i) {
      service.Then(failure);
      // For three failures the script runs failure, probe, failure, probe, failure, probe, list.
      // For four, the last failure has no probe after it because the module then gives up.
      if (i < 3) service.Then(probe);
    }
    if (c.failures <= 3) service.Then(ServeList(TwoCertificateList()));
    EXPECT_EQ(C_FindObjectsInit(session, nullptr, 0), c.expected);
    // Ends the search of the cases that succeed, so the next one can start; after a failed start
    // its result does not matter.
    C_FindObjectsFinal(session);
    std::lock_guard<std::mutex> lock(seen);
    EXPECT_EQ(commands, std::vector<uint32_t>(std::min(c.failures, 3), tolvane::CMD_PROBE)) << "a probe before each try";
  }
}
