// SPDX-License-Identifier: LGPL-2.1-or-later
#include "EcdhKeySetting.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "KeyAgreement.h"
#include "ResultCodes.h"
#include "UniqueFd.h"

using namespace tolvane;

namespace {

constexpr size_t kHexDigits = 2 * kEcdhScalarSize;

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

uint32_t OpenKeyFile(const std::string& path, UniqueFd& fd) {
  if (path.empty()) return RESULT_KEYFILE_MISSING;
  // O_NOFOLLOW: the checks below must be about the file itself, not where a link points.
  // O_NONBLOCK: a FIFO put there must not block the pairing.
  fd.Reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (fd.Valid()) return RESULT_OK;
  return (errno == ENOENT || errno == ENOTDIR) ? RESULT_KEYFILE_MISSING : RESULT_KEYFILE_UNREADABLE;
}

// Judged on the opened descriptor, so that the file checked is the file read.
uint32_t CheckProtection(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return RESULT_KEYFILE_UNREADABLE;
  if (st.st_uid != ::geteuid()) return RESULT_KEYFILE_TOO_OPEN;
  if (st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) return RESULT_KEYFILE_TOO_OPEN;
  return RESULT_OK;
}

// Reads at most `room` bytes; false on a read error.
bool ReadUpTo(int fd, SecureBytes& buffer, size_t& got) {
  got = 0;
  while (got < buffer.Size()) {
    ssize_t r = ::read(fd, buffer.Data() + got, buffer.Size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) break;
    got += size_t(r);
  }
  return true;
}

uint32_t DecodeScalar(const SecureBytes& text, size_t length, SecureBytes& scalar) {
  if (length == kHexDigits + 1 && text.Data()[kHexDigits] == '\n') --length;
  if (length != kHexDigits) return RESULT_KEYFILE_MALFORMED;
  SecureBytes bytes(kEcdhScalarSize);
  for (size_t i = 0; i < kEcdhScalarSize; ++i) {
    const int high = HexValue(text.Data()[2 * i]);
    const int low = HexValue(text.Data()[2 * i + 1]);
    if (high < 0 || low < 0) return RESULT_KEYFILE_MALFORMED;
    bytes.Data()[i] = uint8_t(high << 4 | low);
  }
  if (!IsValidEcdhScalar(bytes.Data(), bytes.Size())) return RESULT_KEYFILE_MALFORMED;
  scalar = std::move(bytes);
  return RESULT_OK;
}

}  // namespace

std::string EcdhKeyFilePath() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::string();
  return std::string(home) + "/" + kEcdhKeyFileName;
}

uint32_t ReadEcdhPrivateKey(const std::string& path, SecureBytes& scalar) {
  try {
    scalar = SecureBytes();
    UniqueFd fd;
    uint32_t rc = OpenKeyFile(path, fd);
    if (rc == RESULT_OK) rc = CheckProtection(fd.Get());
    if (rc != RESULT_OK) return rc;
    // One byte more than the longest valid content, so that a longer file shows.
    SecureBytes text(kHexDigits + 2);
    size_t got = 0;
    if (!ReadUpTo(fd.Get(), text, got)) return RESULT_KEYFILE_UNREADABLE;
    return DecodeScalar(text, got, scalar);
  } catch (...) {
    scalar = SecureBytes();
    return RESULT_FAIL;
  }
}

uint32_t ReadEcdhPrivateKey(SecureBytes& scalar) { return ReadEcdhPrivateKey(EcdhKeyFilePath(), scalar); }
