// SPDX-License-Identifier: LGPL-2.1-or-later
// Test support for the USB transport: a private HOME with the PC's key file, P-256 keys made
// with EVP, hello frames, a phone played by the test on a loopback port, and the stand-in
// adb first on PATH.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KeyAgreement.h"
#include "TempFolder.h"
#include "TestFiles.h"
#include "TestTrees.h"

namespace usbtest {

using Bytes = std::vector<uint8_t>;

using testsupport::BuildDir;
using testsupport::SourceDir;

inline std::string Hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}
inline std::string Hex(const Bytes& b) { return Hex(b.data(), b.size()); }

inline Bytes Sha256(const Bytes& in) {
  Bytes out(32);
  unsigned n = 0;
  EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

using testsupport::ReadFile;
using testsupport::TempHome;
using testsupport::WriteFile;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A P-256 key pair made with EVP, with its raw parts.
struct EcKey {
  Pkey key;
  Bytes scalar;  // 32 bytes big-endian
  Bytes x, y;    // 32 bytes each

  static EcKey Generate() {
    EcKey k;
    k.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    BIGNUM* d = nullptr;
    EVP_PKEY_get_bn_param(k.key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d);
    k.scalar.assign(32, 0);
    BN_bn2binpad(d, k.scalar.data(), 32);
    BN_clear_free(d);
    uint8_t point[65];
    size_t n = 0;
    EVP_PKEY_get_octet_string_param(k.key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point), &n);
    k.x.assign(point + 1, point + 33);
    k.y.assign(point + 33, point + 65);
    return k;
  }
  // A key whose x (or y) coordinate starts with a zero byte, for the short-field cases.
  static EcKey WithLeadingZero(bool inX) {
    for (;;) {
      EcKey k = Generate();
      if ((inX ? k.x : k.y)[0] == 0) return k;
    }
  }
  std::string ScalarHex() const { return Hex(scalar); }
};

// The channel key as the phone computes it: SHA-256 of x(phone scalar x PC point).
inline Bytes PhoneSideKey(const EcKey& phone, const EcKey& pc) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, phone.key.get(), nullptr);
  Bytes secret(32);
  size_t n = secret.size();
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_derive_set_peer(ctx, pc.key.get());
  EVP_PKEY_derive(ctx, secret.data(), &n);
  EVP_PKEY_CTX_free(ctx);
  return Sha256(secret);
}

inline void PutU32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void PutField(Bytes& b, const Bytes& field) {
  PutU32(b, uint32_t(field.size()));
  b.insert(b.end(), field.begin(), field.end());
}

inline Bytes HelloPayload(uint32_t version, const std::string& description, const Bytes& x,
                          const Bytes& y) {
  Bytes p;
  PutU32(p, version);
  PutField(p, Bytes(description.begin(), description.end()));
  PutField(p, x);
  PutField(p, y);
  return p;
}
inline Bytes Frame(const Bytes& payload) {
  Bytes f;
  PutU32(f, uint32_t(payload.size()));
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

inline bool ReadExactly(int fd, uint8_t* buf, size_t n, int timeoutMs) {
  size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

// The phone app played by the test: listens on 127.0.0.1 (port 0: a free one), accepts one
// connection, sends `hello` (raw bytes, possibly malformed), reads the 32-byte key
// confirmation, answers `verdict` and waits for the PC to close. An empty hello drops the
// connection at once (the app is not open), unless `silent`: then it keeps the connection
// open and says nothing until the PC closes it. It waits for the connection until Finish (or
// its end); every wait after that is bounded.
class TestPhone {
 public:
  explicit TestPhone(Bytes hello, Bytes verdict = Bytes(8, 0), uint16_t port = 0,
                     bool silent = false)
      : hello_(std::move(hello)), verdict_(std::move(verdict)), silent_(silent) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
             ::listen(listener_, 4) == 0;
    socklen_t len = sizeof(a);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (bound_) thread_ = std::thread([this] { Serve(); });
  }
  ~TestPhone() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  bool Bound() const { return bound_; }
  uint16_t Port() const { return port_; }
  // Stops waiting for a connection that did not come and joins the phone (a connection
  // already accepted is served to its end); afterwards the fields below are settled.
  void Finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::atomic<bool> accepted{false};
  Bytes confirmation;       // what the PC sent after the hello (32 bytes expected)
  bool sawPcClose = false;  // the PC closed the connection after the verdict

 private:
  void Serve() {
    // Waits for the PC until Finish, not for a time of its own: the PC's adb commands before
    // it connects can take longer than any such time on a loaded machine, and a phone that
    // had stopped waiting would leave the PC's connection unanswered in the backlog.
    pollfd p{listener_, POLLIN, 0};
    while (!stop_)
      if (::poll(&p, 1, 50) > 0) break;
    if (!(p.revents & POLLIN)) return;
    int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    accepted = true;
    if (silent_) {
      uint8_t b;
      sawPcClose = !ReadExactly(c, &b, 1, 10000);
    } else if (!hello_.empty()) {
      ::send(c, hello_.data(), hello_.size(), MSG_NOSIGNAL);
      Bytes got(32);
      if (ReadExactly(c, got.data(), got.size(), 5000)) {
        confirmation = got;
        ::send(c, verdict_.data(), verdict_.size(), MSG_NOSIGNAL);
        uint8_t b;
        sawPcClose = !ReadExactly(c, &b, 1, 5000);
      }
    }
    ::close(c);
  }

  Bytes hello_, verdict_;
  bool silent_;
  int listener_ = -1;
  bool bound_ = false;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The stand-in adb (tools/fake-adb) first on PATH, with its state and log in the HOME.
class FakeAdb {
 public:
  explicit FakeAdb(const TempHome& home, const std::string& binDir = DefaultDir())
      : dir_(home.File(".fake-adb")) {
    std::filesystem::create_directories(dir_);
    ::setenv("FAKE_ADB_DIR", dir_.c_str(), 1);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (binDir + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  }
  static std::string DefaultDir() { return SourceDir() + "/tools/fake-adb"; }
  static bool Present() { return ::access((DefaultDir() + "/adb").c_str(), X_OK) == 0; }

  void SetState(const std::string& state) { WriteFile(dir_ + "/state", state + "\n", 0644); }
  std::vector<std::string> Log() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(dir_ + "/log"));
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) lines.push_back(l);
    return lines;
  }

 private:
  std::string dir_;
};

// A stand-in adb written by the test, for behaviour the shared one does not offer (an adb
// that hangs). `body` is the script after its first line.
class ScriptAdb {
 public:
  ScriptAdb(const TempHome& home, const std::string& body) {
    const std::string dir = home.File("script-adb");
    std::filesystem::create_directories(dir);
    WriteFile(dir + "/adb", "#!/bin/sh\n" + body, 0755);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (dir + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  }
};

inline size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Writes a fresh PC key into $HOME/tolvane_ecdh.key (mode 600) and returns it.
inline EcKey InstallPcKey(const TempHome& home) {
  EcKey pc = EcKey::Generate();
  WriteFile(home.File("tolvane_ecdh.key"), pc.ScalarHex() + "\n", 0600);
  return pc;
}

}  // namespace usbtest
