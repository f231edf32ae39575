// SPDX-License-Identifier: LGPL-2.1-or-later
// The phone's side of a link for harnesses: builds what the phone would put on the link,
// either as encrypted messages (plaintexts chosen by the fuzzer, so that the parsers behind
// the decryption are reached) or as raw bytes (broken frames), and writes it all before the
// code under test reads, so that no harness needs a second thread or a pause.
#pragma once
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ByteWriter.h"
#include "CApp.h"
#include "FuzzInput.h"

namespace fuzz {

// The channel key both ends of a harness's link use.
inline void KeyChannel(CApp& app) {
  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = uint8_t(0x5A ^ (7 * i));
  app.SetSharedKey(key, sizeof(key));
}

// One frame {u32 LE length, AES-256-CBC ciphertext} of `plain`, keyed as KeyChannel.
inline std::vector<uint8_t> EncryptedFrame(CApp& keyed, const std::vector<uint8_t>& plain) {
  uint8_t* cipher = nullptr;
  uint32_t cipherLen = 0;
  keyed.Encrypt(plain.data(), uint32_t(plain.size()), &cipher, &cipherLen);
  tolvane::ByteWriter frame;
  frame.U32LE(cipherLen).Bytes(cipher, cipherLen);
  std::free(cipher);
  return frame.Take();
}

// Phone messages from the input: each starts with a kind byte; an even kind is a plaintext
// that goes encrypted, an odd one raw bytes as they stand. At most `limit` messages.
inline std::vector<uint8_t> PhoneBytes(CApp& keyed, FuzzInput& in, int limit) {
  std::vector<uint8_t> link;
  for (int i = 0; i < limit && !in.Empty(); ++i) {
    const bool raw = in.Byte() & 1;
    const std::vector<uint8_t> piece = in.Piece();
    const std::vector<uint8_t> bytes = raw ? piece : EncryptedFrame(keyed, piece);
    link.insert(link.end(), bytes.begin(), bytes.end());
  }
  return link;
}

// Writes everything, then ends the stream: a reader past the end sees the link close
// instead of waiting for ever. False when the bytes did not fit the socket's buffer.
inline bool WriteAndEnd(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) return false;
    done += size_t(n);
  }
  ::shutdown(fd, SHUT_WR);
  return true;
}

// A socketpair whose buffers hold everything a harness writes at once.
inline bool RoomySocketPair(int fds[2]) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  const int size = 1 << 20;
  for (int i = 0; i < 2; ++i) {
    ::setsockopt(fds[i], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    ::setsockopt(fds[i], SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }
  return true;
}

}  // namespace fuzz
