// SPDX-License-Identifier: LGPL-2.1-or-later
#include "Transcript.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "Hex.h"

namespace phonesim {

namespace {

// Event names are ours, but keep the line valid JSON whatever they hold.
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (uint8_t(c) < 0x20) {
      const uint8_t byte = uint8_t(c);
      out += "\\u00" + ToHex(&byte, 1);
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

}  // namespace

bool Transcript::Open(const std::string& path) {
  std::lock_guard<std::mutex> guard(lock_);
  fd_.Reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600));
  return fd_.Valid();
}

// Numbers start at 1 and advance only while the file is open. `dir` is written without escaping,
// so it must be plain text.
void Transcript::Message(const char* dir, const uint8_t* data, size_t len) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!fd_.Valid()) return;
  WriteLine("{\"seq\":" + std::to_string(++seq_) + ",\"dir\":\"" + dir + "\",\"len\":" +
            std::to_string(len) + ",\"hex\":\"" + ToHex(data, len) + "\"}\n");
}

void Transcript::Event(const std::string& name) { Event(name, std::string()); }

// `members` goes in as it stands, so the caller must pass valid JSON; when it is empty, no comma
// is added.
void Transcript::Event(const std::string& name, const std::string& members) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!fd_.Valid()) return;
  WriteLine("{\"event\":" + JsonString(name) + (members.empty() ? "" : "," + members) + "}\n");
}

// The caller must already hold the lock; taking it again here would deadlock, as std::mutex is not
// recursive.
void Transcript::WriteLine(const std::string& line) {
  // One write per line on an O_APPEND file: readers never see half a line.
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd_.Get(), line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write error drops the rest of the line without a report.
    if (n <= 0) return;
    done += size_t(n);
  }
}

}  // namespace phonesim
