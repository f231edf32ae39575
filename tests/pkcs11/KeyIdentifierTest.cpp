// SPDX-License-Identifier: LGPL-2.1-or-later
// The certificate object's key identifiers, from a card certificate that a test CA signed
// (scripts/make-test-cards.sh): its subject and authority key identifiers differ, so each
// attribute must carry its own, as OpenSSL reads them from the same certificate.
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ModuleFixture.h"
#include "ServiceScripts.h"
#include "TestFiles.h"

using namespace pkcs11test;

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the bytes out, so the result outlives the certificate that owns the string; a null
// pointer, which OpenSSL returns for an absent extension, becomes an empty vector.
Bytes Octets(const ASN1_OCTET_STRING* s) {
  return s ? Bytes(ASN1_STRING_get0_data(s), ASN1_STRING_get0_data(s) + ASN1_STRING_length(s)) : Bytes();
}

struct OpensslIds {
  Bytes subjectKeyId, authorityKeyId;
  bool signedByAnother = false;
};

// Data that does not parse gives empty identifiers and signedByAnother false, which the test's
// preconditions then reject.
OpensslIds ReadIds(const Bytes& der) {
  OpensslIds ids;
  // d2i_X509 advances the pointer it is given, so it gets a copy.
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, long(der.size()));
  if (x == nullptr) return ids;
  ids.subjectKeyId = Octets(X509_get0_subject_key_id(x));
  ids.authorityKeyId = Octets(X509_get0_authority_key_id(x));
  // Differing subject and issuer names are the whole check; no signature is verified.
  ids.signedByAnother = X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)) != 0;
  X509_free(x);
  return ids;
}

class Pkcs11KeyIdentifiers : public ModuleTest {
 protected:
  ScriptedService service;
};

TEST_F(Pkcs11KeyIdentifiers, SubjectAndAuthorityKeyIdsOfACaSignedCertificate) {
  const char* build = std::getenv("TOLVANE_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  const Bytes der = testsupport::ReadBytes(std::string(build) + "/test-cards/CertFirmaDigital.crt.der");
  ASSERT_FALSE(der.empty()) << "the build makes the test cards";
  const OpensslIds expected = ReadIds(der);
  ASSERT_TRUE(expected.signedByAnother) << "a CA-signed certificate";
  ASSERT_FALSE(expected.subjectKeyId.empty());
  ASSERT_FALSE(expected.authorityKeyId.empty());
  // With equal identifiers, a module that swapped the two attributes would still pass.
  ASSERT_NE(expected.subjectKeyId, expected.authorityKeyId);

  ASSERT_TRUE(service.Ok());
  const CK_SESSION_HANDLE session = OpenSession();
  service.Then(ServeList(CertificateList({{"CertFirmaDigital", der}})));
  CK_OBJECT_HANDLE found[4];
  CK_ULONG n = 0;
  ASSERT_EQ(C_FindObjectsInit(session, nullptr, 0), CKR_OK);
  ASSERT_EQ(C_FindObjects(session, found, 4, &n), CKR_OK);
  ASSERT_EQ(C_FindObjectsFinal(session), CKR_OK);
  // The array has room for four handles, so one object too many would show up as n = 4.
  ASSERT_EQ(n, 3u);

  // 64 bytes is only capacity; an identifier longer than that makes the C_GetAttributeValue call
  // fail.
  Bytes subject(64), authority(64);
  CK_ATTRIBUTE ids[] = {{CKA_HASH_OF_SUBJECT_PUBLIC_KEY, subject.data(), CK_ULONG(subject.size())},
                        {CKA_HASH_OF_ISSUER_PUBLIC_KEY, authority.data(), CK_ULONG(authority.size())}};
  ASSERT_EQ(C_GetAttributeValue(session, 3, ids, 2), CKR_OK);  // the certificate object
  // The call has replaced ulValueLen with the length written. A 20-byte identifier cuts the vector
  // from 64 to 20; left uncut, its trailing zeros would break the comparison.
  subject.resize(ids[0].ulValueLen);
  authority.resize(ids[1].ulValueLen);
  EXPECT_EQ(subject, expected.subjectKeyId);
  EXPECT_EQ(authority, expected.authorityKeyId);
}

}  // namespace
