// SPDX-License-Identifier: LGPL-2.1-or-later
// Who owns a TCP socket on this machine, read from the kernel's tables (/proc/net/tcp and
// /proc/net/tcp6). Any local user can listen on a loopback port; before the wizard trusts
// what it reached there (the forwarded phone port, the adb server) it checks the owner.
#pragma once
#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

struct TcpTableEntry {
  in6_addr local{};  // IPv4 addresses as IPv4-mapped IPv6 ones
  uint16_t localPort = 0;
  in6_addr remote{};
  uint16_t remotePort = 0;
  unsigned state = 0;  // 0x0A: listening
  uid_t uid = 0;
};

// The entries of one table's text; lines that do not parse are skipped.
std::vector<TcpTableEntry> ParseTcpTable(const std::string& text, bool ipv6);

// Both tables of this machine (of the network namespace we run in).
std::vector<TcpTableEntry> ReadTcpTables();

enum class ListenerOwner { None, Ours, Foreign };

// The owner of whatever listens on `port` where a connection to 127.0.0.1 or ::1 would
// arrive (a loopback or wildcard address). Foreign as soon as one such listener is not
// ours.
ListenerOwner LoopbackListenerOwner(const std::vector<TcpTableEntry>& table, uint16_t port,
                                    uid_t ours);

// The owner of the socket at the other end of our connected TCP socket `fd`; false when it
// is not in the tables (nobody on this machine we can name).
bool PeerSocketOwner(int fd, const std::vector<TcpTableEntry>& table, uid_t& owner);
