// SPDX-License-Identifier: LGPL-2.1-or-later
// The simulated phone's transcript: JSON lines, one per decrypted message in either
// direction ({"seq":N,"dir":"pc"|"phone","len":L,"hex":"..."}) and one per event
// ({"event":"..."}). Each line is written and flushed whole, so a test may read the file
// while the phone runs. Safe to use from the timeout watchdog thread as well.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "UniqueFd.h"

namespace phonesim {

class Transcript {
 public:
  // Without a successful Open every call does nothing.
  bool Open(const std::string& path);

  void Message(const char* dir, const uint8_t* data, size_t len);
  void Event(const std::string& name);
  // An event with further fields, given as JSON members ("\"port\":9500").
  void Event(const std::string& name, const std::string& members);

 private:
  void WriteLine(const std::string& line);

  std::mutex lock_;
  tolvane::UniqueFd fd_;
  uint32_t seq_ = 0;
};

}  // namespace phonesim
