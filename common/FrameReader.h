// SPDX-License-Identifier: LGPL-2.1-or-later
// Reads one length-prefixed body from outside: the length word is checked against the
// caller's limit (common/FrameLimits.h) before a byte is allocated or awaited for it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace tolvane {

enum class FrameStatus {
  Ok,
  NoLength,   // the length word did not come whole
  Refused,    // the length is over the limit or not of an accepted shape; no body was read
  NoMemory,   // no room for a body within the limit
  ShortBody,  // the body did not come whole
};

enum class LengthWord { LittleEndian, HostOrder };

// Receives exactly n bytes into buf; false when they did not all come.
using ReceiveExactly = std::function<bool(void* buf, size_t n)>;
// Extra rule on the announced length (for example "a non-zero multiple of 16"); may be empty.
using LengthRule = std::function<bool(uint32_t length)>;

// For a length that arrived by other means (a header field): refuses it over maxLength,
// otherwise receives the body into `body` (resized to exactly `length`).
FrameStatus ReceiveFrameBody(const ReceiveExactly& receive, uint64_t length, uint32_t maxLength,
                             std::vector<uint8_t>& body);
FrameStatus ReceiveFrameBody(int fd, uint64_t length, uint32_t maxLength,
                             std::vector<uint8_t>& body);

// A u32 length word, then its body. `length` (may be null) gets the announced length
// once the word came, also when it is refused.
FrameStatus ReceiveFrame(const ReceiveExactly& receive, uint32_t maxLength, LengthWord order,
                         const LengthRule& rule, std::vector<uint8_t>& body,
                         uint32_t* length = nullptr);
FrameStatus ReceiveFrame(int fd, uint32_t maxLength, LengthWord order, const LengthRule& rule,
                         std::vector<uint8_t>& body, uint32_t* length = nullptr);

// A frame from the bytes received so far (a non-blocking reader's buffer): NoLength and
// ShortBody then mean "not all of it has come yet"; Refused comes as soon as the length
// word is there. `used` (may be null) gets the bytes the whole frame took.
FrameStatus ParseFrame(const uint8_t* data, size_t size, uint32_t maxLength, LengthWord order,
                       const LengthRule& rule, std::vector<uint8_t>& body, size_t* used = nullptr);

}  // namespace tolvane
