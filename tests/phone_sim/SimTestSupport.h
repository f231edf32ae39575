// SPDX-License-Identifier: LGPL-2.1-or-later
// Shared by the simulated phone's tests: where the binary and the test cards are, and the PC's
// end of the phone link written from the wire format (AES-256-CBC, IV = first 16 key bytes, u32 LE frames).
#pragma once
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "CommandOutput.h"
#include "TempFolder.h"
#include "TestFiles.h"
#include "TestTrees.h"

namespace simtest {

using testsupport::BuildDir;
using testsupport::ChildProcess;
using testsupport::ReadFile;
using testsupport::SourceDir;
using testsupport::TempFolder;
using testsupport::WriteFile;

inline std::string SimBinary() { return BuildDir() + "/tools/phone-sim/tolvane-phone-sim"; }

// The build makes the cards; make them here too when a test runs on a tree without them
// (the script keeps what exists and serialises parallel runs).
inline std::string CardsDir() {
  const std::string dir = BuildDir() + "/test-cards";
  if (!std::filesystem::exists(dir + "/card1024.profile")) {
    const std::string cmd = SourceDir() + "/scripts/make-test-cards.sh '" + dir + "' >/dev/null";
    if (std::system(cmd.c_str()) != 0) return std::string();
  }
  return dir;
}

// Runs a command line through the shell; output and exit status.
inline int RunShell(const std::string& command, std::string& output) {
  testsupport::CommandResult r = testsupport::RunCommand(command);
  output = std::move(r.output);
  return r.status;
}

// Whether the file appeared within the time.
inline bool WaitForFile(const std::string& path, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return testsupport::WaitForFile(path, int(limit.count()));
}

using Bytes = std::vector<uint8_t>;
using Key = std::array<uint8_t, 32>;

inline Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
inline uint32_t ReadLe32(const Bytes& b, size_t at) {
  if (b.size() < at + 4) return 0xDEADBEEF;
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Key Sha256(const uint8_t* data, size_t n) {
  Key k{};
  unsigned int len = 0;
  EVP_Digest(data, n, k.data(), &len, EVP_sha256(), nullptr);
  return k;
}

inline bool AesCbc(bool encrypt, const Key& key, const Bytes& in, Bytes& out) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
  out.assign(in.size() + 16, 0);
  int a = 0, b = 0;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), key.data(), encrypt) != 1 ||
      EVP_CipherUpdate(ctx.get(), out.data(), &a, in.data(), int(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + a, &b) != 1) {
    return false;
  }
  out.resize(size_t(a + b));
  return true;
}

// One connected socket with bounded receives (no test may hang on a silent peer).
class Link {
 public:
  explicit Link(int fd = -1) : fd_(fd) {
    if (fd_ >= 0) {
      timeval tv{10, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
  }
  ~Link() {
    if (fd_ >= 0) ::close(fd_);
  }
  Link(Link&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Link& operator=(Link&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int Fd() const { return fd_; }

  bool SendRaw(const Bytes& b) { return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size()); }
  bool ReceiveRaw(size_t n, Bytes& out) {
    out.assign(n, 0);
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) return false;
      got += size_t(r);
    }
    return true;
  }
  bool SendMessage(const Key& key, const Bytes& plain) {
    Bytes cipher;
    return AesCbc(true, key, plain, cipher) && SendRaw(Cat({Le32(uint32_t(cipher.size())), cipher}));
  }
  bool ReceiveMessage(const Key& key, Bytes& plain) {
    Bytes len, body;
    return ReceiveRaw(4, len) && ReceiveRaw(ReadLe32(len, 0), body) && AesCbc(false, key, body, plain);
  }

 private:
  int fd_;
};

}  // namespace simtest
