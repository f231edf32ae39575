// SPDX-License-Identifier: LGPL-2.1-or-later
#include "token/RuvoPKCS11_KeyObjects.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "ByteReader.h"
#include "FrameLimits.h"
#include "FrameReader.h"
#include "LocalLink.h"
#include "MessageCodes.h"
#include "link/RuvoPKCS11_ServiceConnection.h"
#include "token/RuvoPKCS11_Attributes.h"
#include "token/RuvoPKCS11_Sessions.h"

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BignumFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct OpenSslFree {
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BignumPtr = std::unique_ptr<BIGNUM, BignumFree>;

using Bytes = std::vector<uint8_t>;

// What the three objects of one certificate are made of.
struct CertificateValues {
  Bytes label, modulus, exponent, keyInfo, subject, issuer, serial, certificate;
  Bytes subjectKeyId, authorityKeyId;
  CK_ULONG modulusBits = 0;
};

// Any OpenSSL i2d_ encoder into a byte vector; empty on failure.
template <typename T, typename Encoder>
Bytes Encode(T* object, Encoder encoder) {
  unsigned char* out = nullptr;
  int n = encoder(object, &out);
  std::unique_ptr<unsigned char, OpenSslFree> owner(out);
  if (n <= 0 || out == nullptr) return {};
  return Bytes(out, out + n);
}

bool BignumParam(const EVP_PKEY* key, const char* name, Bytes& out, CK_ULONG* bits) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1 || raw == nullptr) return false;
  BignumPtr bn(raw);
  out.assign(size_t(BN_num_bytes(bn.get())), 0);
  if (!out.empty()) BN_bn2bin(bn.get(), out.data());
  if (bits) *bits = CK_ULONG(BN_num_bits(bn.get()));
  return true;
}

Bytes OctetBytes(const ASN1_OCTET_STRING* s) {
  if (s == nullptr) return {};
  const unsigned char* d = ASN1_STRING_get0_data(s);
  return Bytes(d, d + ASN1_STRING_length(s));
}

bool ExtractValues(const uint8_t* der, size_t derLength, CertificateValues& v) {
  const unsigned char* p = der;
  X509Ptr cert(d2i_X509(nullptr, &p, long(derLength)));
  if (!cert) return false;
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  if (key == nullptr || !EVP_PKEY_is_a(key, "RSA")) return false;
  if (!BignumParam(key, OSSL_PKEY_PARAM_RSA_N, v.modulus, &v.modulusBits)) return false;
  if (!BignumParam(key, OSSL_PKEY_PARAM_RSA_E, v.exponent, nullptr)) return false;
  v.keyInfo = Encode(X509_get_X509_PUBKEY(cert.get()), i2d_X509_PUBKEY);
  v.subject = Encode(X509_get_subject_name(cert.get()), i2d_X509_NAME);
  v.issuer = Encode(X509_get_issuer_name(cert.get()), i2d_X509_NAME);
  v.serial = Encode(X509_get0_serialNumber(cert.get()), i2d_ASN1_INTEGER);
  v.certificate = Encode(cert.get(), i2d_X509);
  // Missing key identifier extensions give empty values.
  v.subjectKeyId = OctetBytes(X509_get0_subject_key_id(cert.get()));
  v.authorityKeyId = OctetBytes(X509_get0_authority_key_id(cert.get()));
  return !v.keyInfo.empty() && !v.subject.empty() && !v.issuer.empty() && !v.serial.empty() &&
         !v.certificate.empty();
}

// Builds attributes in order; each Add appends one.
class AttributeBuilder {
 public:
  AttributeBuilder& Bool(CK_ATTRIBUTE_TYPE t, CK_BBOOL b) {
    FillBooleanValue(t, b, Next());
    return *this;
  }
  AttributeBuilder& Ulong(CK_ATTRIBUTE_TYPE t, CK_ULONG n) {
    FillUlongValue(t, n, Next());
    return *this;
  }
  AttributeBuilder& Data(CK_ATTRIBUTE_TYPE t, const Bytes& b) {
    FillByteArrayValue(t, b.data(), b.size(), Next());
    return *this;
  }
  AttributeBuilder& Empty(CK_ATTRIBUTE_TYPE t) {
    FillByteArrayValue(t, nullptr, 0, Next());
    return *this;
  }
  AttributeBuilder& Mechanisms(CK_ATTRIBUTE_TYPE t) {
    const CK_MECHANISM_TYPE allowed[] = {CKM_RSA_PKCS};
    FillUlongArrayValue(t, allowed, sizeof(allowed), Next());
    return *this;
  }
  AttributeList Take() { return std::move(list_); }

 private:
  OwnedAttribute& Next() { return list_.emplace_back(); }
  AttributeList list_;
};

AttributeList PublicKeyAttributes(const CertificateValues& v) {
  return AttributeBuilder()
      .Ulong(CKA_CLASS, CKO_PUBLIC_KEY)
      .Bool(CKA_TOKEN, CK_TRUE)
      .Bool(CKA_PRIVATE, CK_FALSE)
      .Bool(CKA_MODIFIABLE, CK_FALSE)
      .Data(CKA_LABEL, v.label)
      .Ulong(CKA_KEY_TYPE, CKK_RSA)
      .Data(CKA_ID, v.label)
      .Empty(CKA_START_DATE)
      .Empty(CKA_END_DATE)
      .Bool(CKA_DERIVE, CK_FALSE)
      .Bool(CKA_LOCAL, CK_TRUE)
      .Ulong(CKA_KEY_GEN_MECHANISM, CK_UNAVAILABLE_INFORMATION)
      .Mechanisms(CKA_ALLOWED_MECHANISMS)
      .Bool(CKA_ENCRYPT, CK_FALSE)
      .Bool(CKA_VERIFY, CK_TRUE)
      .Bool(CKA_VERIFY_RECOVER, CK_FALSE)
      .Bool(CKA_WRAP, CK_FALSE)
      .Bool(CKA_TRUSTED, CK_FALSE)
      .Data(CKA_MODULUS, v.modulus)
      .Ulong(CKA_MODULUS_BITS, v.modulusBits)
      .Data(CKA_PUBLIC_EXPONENT, v.exponent)
      .Take();
}

AttributeList PrivateKeyAttributes(const CertificateValues& v) {
  return AttributeBuilder()
      .Ulong(CKA_CLASS, CKO_PRIVATE_KEY)
      .Bool(CKA_TOKEN, CK_TRUE)
      .Bool(CKA_PRIVATE, CK_TRUE)
      .Bool(CKA_MODIFIABLE, CK_FALSE)
      .Data(CKA_LABEL, v.label)
      .Ulong(CKA_KEY_TYPE, CKK_RSA)
      .Data(CKA_ID, v.label)
      .Empty(CKA_START_DATE)
      .Empty(CKA_END_DATE)
      .Bool(CKA_DERIVE, CK_FALSE)
      .Bool(CKA_LOCAL, CK_FALSE)
      .Ulong(CKA_KEY_GEN_MECHANISM, CK_UNAVAILABLE_INFORMATION)
      .Mechanisms(CKA_ALLOWED_MECHANISMS)
      .Bool(CKA_SENSITIVE, CK_TRUE)
      .Bool(CKA_DECRYPT, CK_FALSE)
      .Bool(CKA_SIGN, CK_TRUE)
      .Bool(CKA_SIGN_RECOVER, CK_FALSE)
      .Bool(CKA_UNWRAP, CK_FALSE)
      .Bool(CKA_EXTRACTABLE, CK_FALSE)
      .Bool(CKA_ALWAYS_SENSITIVE, CK_TRUE)
      .Bool(CKA_NEVER_EXTRACTABLE, CK_TRUE)
      .Bool(CKA_WRAP_WITH_TRUSTED, CK_FALSE)
      .Bool(CKA_ALWAYS_AUTHENTICATE, CK_FALSE)
      .Data(CKA_MODULUS, v.modulus)
      .Data(CKA_PUBLIC_EXPONENT, v.exponent)
      .Empty(CKA_PRIVATE_EXPONENT)
      // Asked for by applications that size a signature before they sign.
      .Ulong(CKA_MODULUS_BITS, v.modulusBits)
      .Take();
}

AttributeList CertificateAttributes(const CertificateValues& v) {
  return AttributeBuilder()
      .Ulong(CKA_CLASS, CKO_CERTIFICATE)
      .Bool(CKA_TOKEN, CK_TRUE)
      .Bool(CKA_PRIVATE, CK_FALSE)
      .Bool(CKA_MODIFIABLE, CK_FALSE)
      .Data(CKA_LABEL, v.label)
      .Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)
      // The card's own certificate is not a trust anchor.
      .Bool(CKA_TRUSTED, CK_FALSE)
      .Ulong(CKA_CERTIFICATE_CATEGORY, 1)  // token user
      .Empty(CKA_CHECK_VALUE)
      .Empty(CKA_START_DATE)
      .Empty(CKA_END_DATE)
      .Data(CKA_PUBLIC_KEY_INFO, v.keyInfo)
      .Data(CKA_SUBJECT, v.subject)
      .Data(CKA_ID, v.label)
      .Data(CKA_ISSUER, v.issuer)
      .Data(CKA_SERIAL_NUMBER, v.serial)
      .Data(CKA_VALUE, v.certificate)
      .Empty(CKA_URL)
      .Data(CKA_HASH_OF_SUBJECT_PUBLIC_KEY, v.subjectKeyId)
      .Data(CKA_HASH_OF_ISSUER_PUBLIC_KEY, v.authorityKeyId)
      .Take();
}

void AppendObject(std::vector<OBJECT_INFO>& objects, AttributeList attributes) {
  OBJECT_INFO& o = objects.emplace_back();
  o.handle = objects.size();
  o.attributes = std::move(attributes);
}

}  // namespace

bool BuildKeyObjects(const uint8_t* body, size_t size, std::vector<OBJECT_INFO>& objects) {
  objects.clear();
  tolvane::ByteReader r(body, size);
  uint32_t count = 0;
  if (!r.ReadU32Host(count)) return false;
  std::vector<OBJECT_INFO> built;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t labelLength = 0, certLength = 0;
    const uint8_t* label = nullptr;
    const uint8_t* der = nullptr;
    if (!r.ReadU32Host(labelLength) || !r.ReadBytes(labelLength, label) ||
        !r.ReadU32Host(certLength) || !r.ReadBytes(certLength, der)) {
      return false;
    }
    CertificateValues v;
    if (!ExtractValues(der, certLength, v)) continue;
    v.label.assign(label, label + labelLength);
    AppendObject(built, PublicKeyAttributes(v));
    AppendObject(built, PrivateKeyAttributes(v));
    AppendObject(built, CertificateAttributes(v));
  }
  objects = std::move(built);
  return true;
}

void ReleaseKeyObjects(std::vector<OBJECT_INFO>& objects, OBJECT_CACHE& cache) {
  if (cache.handedOut) {
    cache.objects = std::move(objects);
    cache.kept = true;
    cache.handedOut = false;
  }
  objects.clear();
}

bool ObjectsForList(std::vector<uint8_t>&& list, OBJECT_CACHE& cache,
                    std::vector<OBJECT_INFO>& objects) {
  if (cache.kept && list == cache.list) {
    objects = std::move(cache.objects);
  } else if (!BuildKeyObjects(list.data(), list.size(), objects)) {
    cache = OBJECT_CACHE();
    return false;
  } else {
    cache.list = std::move(list);
  }
  cache.objects.clear();
  cache.kept = false;
  cache.handedOut = true;
  return true;
}

CK_RV FetchCertificateList(std::vector<uint8_t>& body, bool& refused) {
  body.clear();
  refused = false;
  ServiceLink link;
  if (link.Open() != CKR_OK) return CKR_FUNCTION_FAILED;
  if (!SendRequest(link, tolvane::CMD_GET_CERTIFICATES, 0, nullptr, 0, nullptr, 0)) {
    return CKR_FUNCTION_FAILED;
  }
  tolvane::_STATUS_HEADER header{};
  if (!ReceiveStatusHeader(link, header)) return CKR_FUNCTION_FAILED;
  // A failure reply carries no body.
  if (header.status != 0) {
    refused = true;
    return CKR_FUNCTION_FAILED;
  }
  // A card's list takes a few kilobytes: a length beyond any list is refused before
  // anything is allocated for it.
  const auto receive = [&link](void* buf, size_t n) { return link.Receive(buf, n); };
  if (tolvane::ReceiveFrameBody(receive, header.length, tolvane::kMaxCertificateList, body) !=
      tolvane::FrameStatus::Ok) {
    body.clear();
    return CKR_FUNCTION_FAILED;
  }
  return CKR_OK;
}

OBJECT_INFO* GetTokenObject(SLOT& slot, CK_OBJECT_HANDLE handle) {
  for (OBJECT_INFO& o : slot.objects) {
    if (o.handle == handle) return &o;
  }
  return nullptr;
}
