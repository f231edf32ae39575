// SPDX-License-Identifier: LGPL-2.1-or-later
#include "TcpSocketTable.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// Turns the kernel's TCP tables into entries and answers two questions from them: whose listener
// would take a loopback connection, and whose socket is at the far end of a connected one. IPv4
// addresses are kept in IPv4-mapped form, so one comparison serves both families. The lookups
// search the table passed in and never refresh it, so for a peer lookup it has to be read after
// the connection was made.
constexpr unsigned kListening = 0x0A;

// Reads exactly `digits` hexadecimal digits from `at`; on a wrong character `out` may hold a
// partial value. Up to 8 digits fit: "1F90" grows through 0x1, 0x1F and 0x1F9 to 0x1F90, which is
// 8080.
bool HexWord(const std::string& text, size_t at, size_t digits, uint32_t& out) {
  if (at + digits > text.size()) return false;
  out = 0;
  for (size_t i = at; i < at + digits; ++i) {
    const char c = text[i];
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = uint32_t(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      d = uint32_t(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
      d = uint32_t(c - 'a' + 10);
    } else {
      return false;
    }
    out = out << 4 | d;
  }
  return true;
}

// Gives ::ffff:a.b.c.d. The bytes are copied as they lie in memory, so the argument must already
// be in network order.
in6_addr MappedV4(uint32_t networkOrder) {
  in6_addr a{};
  a.s6_addr[10] = 0xFF;
  a.s6_addr[11] = 0xFF;
  std::memcpy(&a.s6_addr[12], &networkOrder, 4);
  return a;
}

// "ADDR:PORT" as the kernel prints it: the address as native-order 32-bit words in
// hexadecimal (one for IPv4, four for IPv6), the port as a plain hexadecimal number.
bool ParseEndpoint(const std::string& field, bool ipv6, in6_addr& address, uint16_t& port) {
  const size_t words = ipv6 ? 4 : 1;
  // Exactly 13 characters for IPv4 (8 + 1 + 4) and 37 for IPv6 (32 + 1 + 4).
  if (field.size() != words * 8 + 5 || field[words * 8] != ':') return false;
  uint32_t native[4] = {};
  for (size_t i = 0; i < words; ++i) {
    if (!HexWord(field, i * 8, 8, native[i])) return false;
  }
  uint32_t p = 0;
  if (!HexWord(field, words * 8 + 1, 4, p)) return false;
  port = uint16_t(p);
  if (ipv6) {
    std::memcpy(address.s6_addr, native, 16);
  } else {
    address = MappedV4(native[0]);
  }
  return true;
}

bool IsV4Mapped(const in6_addr& a) { return IN6_IS_ADDR_V4MAPPED(&a); }

// Where a connection to a loopback address at this port would be taken: a loopback or a
// wildcard address (IPv6 wildcard listeners take IPv4 connections too).
bool TakesLoopback(const in6_addr& a) {
  if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a)) return true;
  if (!IsV4Mapped(a)) return false;
  return a.s6_addr[12] == 127 ||
         (a.s6_addr[12] == 0 && a.s6_addr[13] == 0 && a.s6_addr[14] == 0 && a.s6_addr[15] == 0);
}

bool SameAddress(const in6_addr& a, const in6_addr& b) { return std::memcmp(&a, &b, 16) == 0; }

// Brings a socket address into the form of the table entries, with the port in host order; other
// address families fail.
bool Endpoint(const sockaddr_storage& s, in6_addr& address, uint16_t& port) {
  if (s.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(s);
    address = MappedV4(in.sin_addr.s_addr);
    port = ntohs(in.sin_port);
    return true;
  }
  if (s.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(s);
    address = in6.sin6_addr;
    port = ntohs(in6.sin6_port);
    return true;
  }
  return false;
}

// A file that cannot be opened gives an empty text and so no entries, not an error.
std::string ReadWhole(const char* path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::vector<TcpTableEntry> ParseTcpTable(const std::string& text, bool ipv6) {
  std::vector<TcpTableEntry> entries;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    long long uid = -1;
    // The queue pair and the timer pair are one token each, which makes the uid the eighth field.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) {
      continue;  // the header line, or a line cut short
    }
    TcpTableEntry e;
    uint32_t st = 0;
    if (slot.empty() || slot.back() != ':' || uid < 0 || state.size() != 2 ||
        !HexWord(state, 0, 2, st) || !ParseEndpoint(local, ipv6, e.local, e.localPort) ||
        !ParseEndpoint(remote, ipv6, e.remote, e.remotePort)) {
      continue;
    }
    e.state = st;
    e.uid = uid_t(uid);
    entries.push_back(e);
  }
  return entries;
}

std::vector<TcpTableEntry> ReadTcpTables() {
  std::vector<TcpTableEntry> all = ParseTcpTable(ReadWhole("/proc/net/tcp"), false);
  const std::vector<TcpTableEntry> six = ParseTcpTable(ReadWhole("/proc/net/tcp6"), true);
  all.insert(all.end(), six.begin(), six.end());
  return all;
}

ListenerOwner LoopbackListenerOwner(const std::vector<TcpTableEntry>& table, uint16_t port,
                                    uid_t ours) {
  ListenerOwner owner = ListenerOwner::None;
  for (const TcpTableEntry& e : table) {
    if (e.state != kListening || e.localPort != port || !TakesLoopback(e.local)) continue;
    // One foreign listener decides, even after one of ours was found, since either might take the
    // connection.
    if (e.uid != ours) return ListenerOwner::Foreign;
    owner = ListenerOwner::Ours;
  }
  return owner;
}

bool PeerSocketOwner(int fd, const std::vector<TcpTableEntry>& table, uid_t& owner) {
  sockaddr_storage mine{}, peer{};
  socklen_t mineLen = sizeof(mine), peerLen = sizeof(peer);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mineLen) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
    return false;
  }
  in6_addr myAddress{}, peerAddress{};
  uint16_t myPort = 0, peerPort = 0;
  if (!Endpoint(mine, myAddress, myPort) || !Endpoint(peer, peerAddress, peerPort)) return false;
  // The other end's entry: its local side is our peer, its remote side is us. Not the
  // listener (which may be shared) but the very socket our bytes would go to.
  for (const TcpTableEntry& e : table) {
    if (e.state == kListening) continue;
    if (e.localPort == peerPort && e.remotePort == myPort && SameAddress(e.local, peerAddress) &&
        SameAddress(e.remote, myAddress)) {
      owner = e.uid;
      return true;
    }
  }
  return false;
}
