// SPDX-License-Identifier: LGPL-2.1-or-later
// The PC's end of a WiFi pairing with the simulated phone on one machine, written from the
// wire format: the PC listens on 127.0.0.2, the phone on 127.0.0.1 at the same port.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <qrencode.h>

#include "SimTestSupport.h"

namespace simtest {

constexpr uint32_t kAccepted = 0x80100000;

inline std::string Hex(const Bytes& b) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) s += {d[v >> 4], d[v & 15]};
  return s;
}

inline int ListenOn(const char* address, uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &sa.sin_addr);
  socklen_t len = sizeof(sa);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(sa.sin_port);
  return fd;
}

inline int ConnectTo(const char* address, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The pairing code as the wizard shows it: a QR symbol (8-bit, level H) with a quiet zone,
// written as a PNG through a plain bitmap.
inline bool WriteQrPng(const std::string& text, const std::string& png) {
  QRcode* q = QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_H);
  if (q == nullptr) return false;
  const int margin = 4;
  const int w = q->width + 2 * margin;
  std::string pbm = "P1\n" + std::to_string(w) + " " + std::to_string(w) + "\n";
  for (int y = 0; y < w; ++y) {
    for (int x = 0; x < w; ++x) {
      const bool inside = x >= margin && y >= margin && x < w - margin && y < w - margin;
      pbm += inside && (q->data[(y - margin) * q->width + (x - margin)] & 1) ? "1 " : "0 ";
    }
    pbm += "\n";
  }
  QRcode_free(q);
  WriteFile(png + ".pbm", pbm);
  std::string out;
  return RunShell("convert '" + png + ".pbm' -scale 800% '" + png + "' 2>&1", out) == 0;
}

enum class CodeSource { Text, Image, Screen };

// The PC's side of a WiFi pairing on one machine: the PC on 127.0.0.2, the phone on
// 127.0.0.1 at the same port.
class WifiPc {
 public:
  bool Pair(const std::string& profile, std::vector<std::string> extra = {},
            CodeSource source = CodeSource::Text) {
    uint16_t port = 0;
    Link listener(ListenOn("127.0.0.2", port));
    if (listener.Fd() < 0) return false;
    uint8_t code[24] = {0x1C, 0x00, 127, 0, 0, 2, uint8_t(port), uint8_t(port >> 8)};
    RAND_bytes(code + 8, 16);
    key = Sha256(code + 8, 16);
    char text[33] = {};
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text), code, sizeof(code));
    std::vector<std::string> argv = {SimBinary(), "--card", profile, "--pairing-code", text,
                                     "--transcript", TranscriptPath(), "--timeout", "20"};
    if (source != CodeSource::Text) {
      if (!WriteQrPng(text, dir.File("code.png"))) return false;
      argv[3] = "--qr-image";
      argv[4] = dir.File("code.png");
    }
    if (source == CodeSource::Screen) {
      // The code on the screen, as the wizard's window shows it.
      viewer = std::make_unique<ChildProcess>(std::vector<std::string>{"display", "-geometry", "+0+0", dir.File("code.png")});
      argv.erase(argv.begin() + 3, argv.begin() + 5);
      argv.push_back("--qr-from-screen");
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    sim = std::make_unique<ChildProcess>(argv);
    pollfd p{listener.Fd(), POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    Link announce(::accept(listener.Fd(), nullptr, nullptr));
    if (!announce.ReceiveMessage(key, announcement)) return false;
    link = Link(ConnectTo("127.0.0.1", port));
    return link.Fd() >= 0;
  }

  uint32_t Word(const Bytes& message, size_t at = 0) const { return ReadLe32(message, at); }
  // Sends one message and returns the phone's answer (empty if none came).
  Bytes Ask(const Bytes& message) {
    Bytes answer;
    if (!link.SendMessage(key, message) || !link.ReceiveMessage(key, answer)) answer.clear();
    return answer;
  }
  bool Tell(const Bytes& message) { return link.SendMessage(key, message); }
  std::string TranscriptPath() const { return dir.File("transcript.jsonl"); }

  TempFolder dir;
  std::unique_ptr<ChildProcess> viewer;
  std::unique_ptr<ChildProcess> sim;
  Link link;
  Key key{};
  Bytes announcement;
};

}  // namespace simtest
