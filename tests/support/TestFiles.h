// SPDX-License-Identifier: LGPL-2.1-or-later
// Whole files read and written in one call, and bounded waits for something to appear.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// The file's bytes ("" / empty when it cannot be read).
std::string ReadFile(const std::string& path);
std::vector<uint8_t> ReadBytes(const std::string& path);

// Replaces the file's content; with `mode`, its permissions too.
void WriteFile(const std::string& path, const std::string& content);
void WriteFile(const std::string& path, const std::string& content, mode_t mode);

// Polls `ready` every `stepMs` for at most `ms`; its last answer.
template <typename F>
bool WaitFor(F ready, int ms, int stepMs = 20) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
  }
}

// Whether the file became readable within `ms`.
bool WaitForFile(const std::string& path, int ms);

}  // namespace testsupport
