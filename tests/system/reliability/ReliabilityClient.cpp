// SPDX-License-Identifier: LGPL-2.1-or-later
// A PKCS#11 client process for the reliability tests: loads the module like an application
// does and runs the steps it is given, printing one line per step as soon as it is done.
//
//   reliability_client MODULE load ID ITERATIONS   search, login, signature (verified against
//                                                  the certificate), logout, ITERATIONS times
//   reliability_client MODULE steps STEP...        STEP: find | slots | login=PIN | sign | logout
//                                                  | login-file=PATH (the PIN read from a file,
//                                                  wiped after use) | pause (until killed)
//   reliability_client MODULE hold-login           a raw login request that stops when the
//                                                  service asks for the PIN (until killed)
//   reliability_client MODULE raw COMMAND          a raw request {COMMAND, 0, 0, 0}; prints
//                                                  how far it got and every byte it received
//
// Exit status 0 when every step ran (a step's own result is in its line), 1 on a failed
// load iteration, 2 on bad usage.
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "LocalLink.h"
#include "MessageCodes.h"
#include "SocketIo.h"
#include "pk11_cryptoki.h"

namespace {

CK_FUNCTION_LIST_PTR p11 = nullptr;
constexpr CK_SLOT_ID kSlot = 0x5255564F;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

bool Load(const char* module) {
  void* lib = dlopen(module, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return false;
  auto get = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(dlsym(lib, "C_GetFunctionList"));
  return get && get(&p11) == CKR_OK && p11->C_Initialize(nullptr) == CKR_OK;
}

std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls, CK_RV& rv) {
  CK_ATTRIBUTE wanted{CKA_CLASS, &cls, sizeof(cls)};
  std::vector<CK_OBJECT_HANDLE> out;
  rv = p11->C_FindObjectsInit(s, &wanted, 1);
  if (rv != CKR_OK) return out;
  CK_OBJECT_HANDLE found[16];
  CK_ULONG n = 0;
  rv = p11->C_FindObjects(s, found, 16, &n);
  p11->C_FindObjectsFinal(s);
  out.assign(found, found + (rv == CKR_OK ? n : 0));
  return out;
}

std::vector<uint8_t> Attribute(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE t) {
  CK_ATTRIBUTE a{t, nullptr, 0};
  if (p11->C_GetAttributeValue(s, o, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return {};
  std::vector<uint8_t> v(a.ulValueLen);
  a.pValue = v.data();
  if (p11->C_GetAttributeValue(s, o, &a, 1) != CKR_OK) return {};
  return v;
}

// A SHA-256 DigestInfo of `text`: what a TLS client or a signing tool hands the module.
std::vector<uint8_t> DigestInfo(const std::string& text) {
  static const uint8_t prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                   0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  std::vector<uint8_t> out(prefix, prefix + sizeof(prefix));
  uint8_t digest[32];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr);
  out.insert(out.end(), digest, digest + n);
  return out;
}

bool Verifies(const std::vector<uint8_t>& certDer, const std::vector<uint8_t>& data,
              const std::vector<uint8_t>& signature) {
  const unsigned char* p = certDer.data();
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, long(certDer.size())));
  if (!cert) return false;
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(key, nullptr));
  return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
}

// Signs `data` with the first private key; the signature is checked against the certificate
// that has the key's CKA_ID.
CK_RV SignAndVerify(CK_SESSION_HANDLE s, const std::vector<uint8_t>& data, bool& verified) {
  verified = false;
  CK_RV rv;
  const auto keys = Find(s, CKO_PRIVATE_KEY, rv);
  if (rv != CKR_OK) return rv;
  if (keys.empty()) return CKR_KEY_HANDLE_INVALID;
  const auto id = Attribute(s, keys[0], CKA_ID);
  std::vector<uint8_t> certDer;
  for (CK_OBJECT_HANDLE c : Find(s, CKO_CERTIFICATE, rv)) {
    if (Attribute(s, c, CKA_ID) == id) certDer = Attribute(s, c, CKA_VALUE);
  }
  CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
  rv = p11->C_SignInit(s, &mechanism, keys[0]);
  if (rv != CKR_OK) return rv;
  std::vector<uint8_t> in(data);
  CK_ULONG length = 0;
  rv = p11->C_Sign(s, in.data(), in.size(), nullptr, &length);
  if (rv != CKR_OK) return rv;
  std::vector<uint8_t> signature(length);
  rv = p11->C_Sign(s, in.data(), in.size(), signature.data(), &length);
  if (rv != CKR_OK) return rv;
  signature.resize(length);
  verified = Verifies(certDer, data, signature);
  return CKR_OK;
}

void Line(const std::string& step, CK_RV rv, const std::string& extra = "") {
  std::printf("%s rv=0x%lx%s%s\n", step.c_str(), static_cast<unsigned long>(rv), extra.empty() ? "" : " ",
              extra.c_str());
  std::fflush(stdout);
}

int RunLoad(int id, int iterations) {
  CK_SESSION_HANDLE s = 0;
  if (p11->C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) return 1;
  CK_UTF8CHAR pin[] = "1234";
  for (int i = 0; i < iterations; ++i) {
    CK_RV rv;
    if (Find(s, CKO_CERTIFICATE, rv).empty() || rv != CKR_OK) {
      Line("find", rv, "client=" + std::to_string(id) + " iteration=" + std::to_string(i));
      return 1;
    }
    rv = p11->C_Login(s, CKU_USER, pin, 4);
    if (rv != CKR_OK) {
      Line("login", rv, "client=" + std::to_string(id) + " iteration=" + std::to_string(i));
      return 1;
    }
    bool verified = false;
    const auto data = DigestInfo("client " + std::to_string(id) + " iteration " + std::to_string(i) + " pid " +
                                 std::to_string(::getpid()));
    rv = SignAndVerify(s, data, verified);
    if (rv != CKR_OK || !verified) {
      Line("sign", rv, std::string(verified ? "" : "unverified ") + "client=" + std::to_string(id) +
                           " iteration=" + std::to_string(i));
      return 1;
    }
    p11->C_Logout(s);
  }
  p11->C_CloseSession(s);
  p11->C_Finalize(nullptr);
  std::printf("ok client=%d iterations=%d\n", id, iterations);
  return 0;
}

int RunSteps(int argc, char** argv) {
  CK_SESSION_HANDLE s = 0;
  CK_RV rv = p11->C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &s);
  Line("open", rv);
  for (int i = 0; i < argc; ++i) {
    const std::string step = argv[i];
    if (step == "find") {
      const auto objects = Find(s, CKO_CERTIFICATE, rv);
      Line(step, rv, "certificates=" + std::to_string(objects.size()));
    } else if (step == "slots") {
      CK_ULONG n = 0;
      rv = p11->C_GetSlotList(CK_TRUE, nullptr, &n);
      Line(step, rv, "present=" + std::to_string(n));
    } else if (step.rfind("login=", 0) == 0) {
      std::string pin = step.substr(6);
      rv = p11->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size());
      Line("login", rv);
    } else if (step == "sign") {
      bool verified = false;
      rv = SignAndVerify(s, DigestInfo("steps " + std::to_string(::getpid())), verified);
      Line(step, rv, verified ? "verified" : "unverified");
    } else if (step.rfind("login-file=", 0) == 0) {
      // Read without stdio, so that no buffer of ours keeps a copy after the wipe.
      CK_UTF8CHAR pin[64] = {};
      const int fd = ::open(step.c_str() + 11, O_RDONLY);
      const ssize_t n = fd >= 0 ? ::read(fd, pin, sizeof(pin)) : -1;
      if (fd >= 0) ::close(fd);
      rv = p11->C_Login(s, CKU_USER, pin, n > 0 ? CK_ULONG(n) : 0);
      OPENSSL_cleanse(pin, sizeof(pin));
      Line("login", rv);
    } else if (step == "pause") {
      Line(step, CKR_OK);
      for (;;) ::pause();
    } else if (step == "logout") {
      Line(step, p11->C_Logout(s));
    } else {
      return 2;
    }
  }
  p11->C_Finalize(nullptr);
  return 0;
}

int ConnectUnix(const char* path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path, sizeof(a.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

std::string ReceiveToEnd(int fd) {
  std::string hex;
  unsigned char buf[256];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0) {
    char two[3];
    for (ssize_t i = 0; i < n; ++i) {
      std::snprintf(two, sizeof(two), "%02x", buf[i]);
      hex += two;
    }
  }
  return hex;
}

// The local link spoken by hand, without the module's own checks: what does a client of
// this user get from the service?
int Raw(uint32_t command) {
  const int rendezvous = ConnectUnix(tolvane::kRendezvousSocketPath);
  std::printf("rendezvous %s\n", rendezvous >= 0 ? "connected" : "refused");
  if (rendezvous < 0) return 0;
  char path[tolvane::kClientPathSize] = {};
  std::snprintf(path, sizeof(path), "/tmp/%010u%010u", unsigned(::getpid()), 4343u);
  tolvane::SendOnce(rendezvous, path, sizeof(path));
  std::printf("rendezvous-reply=%s\n", ReceiveToEnd(rendezvous).c_str());
  ::close(rendezvous);
  const int fd = ConnectUnix(path);
  std::printf("worker %s\n", fd >= 0 ? "connected" : "refused");
  if (fd >= 0) {
    const tolvane::_RUVO_COMMAND_DATA header{command, 0, 0, 0};
    tolvane::SendOnce(fd, &header, sizeof(header));
    std::printf("reply=%s\n", ReceiveToEnd(fd).c_str());
    ::close(fd);
  }
  return 0;
}

// The module always sends its PIN at once; a client that stops at the PIN request has to
// speak the local link itself.
int HoldLogin() {
  const int rendezvous = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, tolvane::kRendezvousSocketPath, sizeof(a.sun_path) - 1);
  if (::connect(rendezvous, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return 1;
  char path[tolvane::kClientPathSize] = {};
  std::snprintf(path, sizeof(path), "/tmp/%010u%010u", unsigned(::getpid()), 4242u);
  if (!tolvane::SendOnce(rendezvous, path, sizeof(path))) return 1;
  char scratch;
  (void)::recv(rendezvous, &scratch, 1, 0);  // closed once the worker listens
  ::close(rendezvous);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  std::strncpy(a.sun_path, path, sizeof(a.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return 1;
  const tolvane::_RUVO_COMMAND_DATA header{tolvane::CMD_LOGIN, 0, 0, 0};
  if (!tolvane::SendOnce(fd, &header, sizeof(header))) return 1;
  uint32_t word = 0;
  if (!tolvane::ReceiveAll(fd, &word, sizeof(word))) return 1;
  std::printf("asked word=0x%x\n", word);
  std::fflush(stdout);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[2];
  if (mode == "hold-login") return HoldLogin();
  if (mode == "raw" && argc == 4) return Raw(uint32_t(std::strtoul(argv[3], nullptr, 0)));
  if (!Load(argv[1])) {
    std::printf("load failed\n");
    return 1;
  }
  if (mode == "load" && argc == 5) return RunLoad(std::atoi(argv[3]), std::atoi(argv[4]));
  if (mode == "steps") return RunSteps(argc - 3, argv + 3);
  return 2;
}
