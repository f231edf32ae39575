// SPDX-License-Identifier: LGPL-2.1-or-later
// Certificates made in the test with OpenSSL, and the certificate list the service sends.
#pragma once
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ByteWriter.h"

namespace pkcs11test {

// The smart pointers below call these deleters, so OpenSSL objects are released on each path out
// of a function. EVP_PKEY_free accepts null, which matters because a shared_ptr, unlike a
// unique_ptr, runs its deleter on a null pointer too.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct X509ExtFree {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};

struct TestCertificate {
  std::vector<uint8_t> der;
  std::vector<uint8_t> modulus;  // big-endian, minimal
  // Shared, so copies of a TestCertificate refer to one key, which lives until the last copy is
  // gone.
  std::shared_ptr<EVP_PKEY> key;
};

// The certificate is passed as both issuer and subject, so "hash" digests its own public key and
// "keyid" reads its own subject key identifier. X509_add_ext stores a copy, which is why ext still
// frees its own; -1 appends.
inline void AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, X509ExtFree> ext(
      X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (ext) X509_add_ext(cert, ext.get(), -1);
}

// A self-signed certificate; keyType "RSA" (with bits) or "EC" (P-256).
inline TestCertificate MakeCertificate(const std::string& commonName, unsigned bits = 1024,
                                       bool keyIds = true, const char* keyType = "RSA") {
  TestCertificate out;
  // The cast is needed because the arguments are variadic and OpenSSL reads a size_t here; bits is
  // not used for EC.
  EVP_PKEY* k = std::string(keyType) == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(bits))
                                              : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  out.key.reset(k, PkeyFree());
  std::unique_ptr<X509, X509Free> cert(X509_new());
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0x1234567);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
  X509_set_pubkey(cert.get(), k);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  if (keyIds) {
    // The subject identifier has to come first, since the authority identifier is copied from it.
    AddExtension(cert.get(), NID_subject_key_identifier, "hash");
    AddExtension(cert.get(), NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers all the fields set above.
  X509_sign(cert.get(), k, EVP_sha256());
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  out.der.assign(der, der + n);
  OPENSSL_free(der);
  BIGNUM* modulus = nullptr;
  // Only an RSA key has "n", so an EC certificate keeps an empty modulus. A 1024-bit key gives 128
  // bytes.
  if (EVP_PKEY_get_bn_param(k, "n", &modulus) == 1) {
    out.modulus.resize(size_t(BN_num_bytes(modulus)));
    BN_bn2bin(modulus, out.modulus.data());
    BN_free(modulus);
  }
  return out;
}

struct ListEntry {
  std::string label;
  std::vector<uint8_t> der;
};

inline std::vector<uint8_t> CertificateList(const std::vector<ListEntry>& entries) {
  tolvane::ByteWriter w;
  w.U32Host(uint32_t(entries.size()));
  for (const ListEntry& e : entries) {
    // Lengths count bytes, not characters: "É" in UTF-8 adds two.
    w.U32Host(uint32_t(e.label.size())).Bytes(e.label.data(), e.label.size());
    w.U32Host(uint32_t(e.der.size())).Bytes(e.der.data(), e.der.size());
  }
  return w.Take();
}

// Two RSA certificates made once per test program: keys take a moment to generate.
struct Fixtures {
  TestCertificate auth2048 = MakeCertificate("JOSÉ ÁLVAREZ PEÑA (AUTENTICACIÓN)", 2048);
  TestCertificate sign1024 = MakeCertificate("JOSÉ ÁLVAREZ PEÑA (FIRMA)", 1024);
  TestCertificate noKeyIds = MakeCertificate("SIN IDENTIFICADORES", 1024, false);
  TestCertificate ec = MakeCertificate("CURVA", 0, true, "EC");
};

inline const Fixtures& Certs() {
  static const Fixtures f;
  return f;
}

}  // namespace pkcs11test
