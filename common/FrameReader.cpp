// SPDX-License-Identifier: LGPL-2.1-or-later
#include "FrameReader.h"

#include <cstring>
#include <new>

#include "ByteReader.h"
#include "SocketIo.h"

namespace tolvane {

namespace {

// Reads length-prefixed bodies from a descriptor, a callback or a memory buffer through one path.
// The descriptor overloads and ParseFrame wrap their source as a ReceiveExactly, ReceiveFrame
// decodes and checks the length word, and ReceiveFrameBody applies the limit, allocates and fills
// the body. On any status but Ok the body is left empty.
ReceiveExactly FromFd(int fd) {
  return [fd](void* buf, size_t n) { return ReceiveAll(fd, buf, n); };
}

}  // namespace

FrameStatus ReceiveFrameBody(const ReceiveExactly& receive, uint64_t length, uint32_t maxLength,
                             std::vector<uint8_t>& body) {
  body.clear();
  // Compared in 64 bits before the cast to size_t, so a huge length cannot be cut down to an
  // acceptable one.
  if (length > maxLength) return FrameStatus::Refused;
  try {
    body.resize(size_t(length));
  } catch (const std::bad_alloc&) {
    return FrameStatus::NoMemory;
  }
  if (length != 0 && !receive(body.data(), body.size())) {
    body.clear();
    return FrameStatus::ShortBody;
  }
  return FrameStatus::Ok;
}

FrameStatus ReceiveFrameBody(int fd, uint64_t length, uint32_t maxLength,
                             std::vector<uint8_t>& body) {
  return ReceiveFrameBody(FromFd(fd), length, maxLength, body);
}

FrameStatus ReceiveFrame(const ReceiveExactly& receive, uint32_t maxLength, LengthWord order,
                         const LengthRule& rule, std::vector<uint8_t>& body, uint32_t* length) {
  body.clear();
  uint8_t word[4] = {};
  if (!receive(word, sizeof(word))) return FrameStatus::NoLength;
  ByteReader reader(word, sizeof(word));
  uint32_t announced = 0;
  if (order == LengthWord::LittleEndian) {
    reader.ReadU32LE(announced);
  } else {
    reader.ReadU32Host(announced);
  }
  // Set before the checks, so that a caller can report a refused length.
  if (length) *length = announced;
  if (rule && !rule(announced)) return FrameStatus::Refused;
  return ReceiveFrameBody(receive, announced, maxLength, body);
}

FrameStatus ReceiveFrame(int fd, uint32_t maxLength, LengthWord order, const LengthRule& rule,
                         std::vector<uint8_t>& body, uint32_t* length) {
  return ReceiveFrame(FromFd(fd), maxLength, order, rule, body, length);
}

FrameStatus ParseFrame(const uint8_t* data, size_t size, uint32_t maxLength, LengthWord order,
                       const LengthRule& rule, std::vector<uint8_t>& body, size_t* used) {
  ByteReader reader(data, size);
  const ReceiveExactly fromBuffer = [&reader](void* buf, size_t n) {
    const uint8_t* p = nullptr;
    if (!reader.ReadBytes(n, p)) return false;
    std::memcpy(buf, p, n);
    return true;
  };
  const FrameStatus status = ReceiveFrame(fromBuffer, maxLength, order, rule, body);
  // An incomplete frame consumes nothing, so the caller can keep its bytes and parse again. With
  // an announced length of 8, 10 buffered bytes give ShortBody and 0; 12 or more give Ok and 12.
  if (used) *used = status == FrameStatus::Ok ? reader.Position() : 0;
  return status;
}

}  // namespace tolvane
