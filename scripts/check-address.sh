#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Says in one line, before a test run, that this machine (or network namespace) has no IPv4
# address besides 127.0.0.1. The WiFi transport then has no address to put into its QR code
# ("no address"), and every test that pairs over WiFi fails for that reason alone, each with
# a message of its own fixture ("the service host ended before pairing", "no code").
# Prints nothing when there is such an address or when it cannot tell; always exits 0.
# A caller that has said it already sets TOLVANE_ADDRESS_CHECKED=1 for the scripts it runs.
set -uo pipefail
[ -z "${TOLVANE_ADDRESS_CHECKED:-}" ] || exit 0

# The IPv4 addresses of every interface, one a line; fails when it cannot list them.
ipv4_addresses() {
  if command -v ip >/dev/null; then
    local listing
    listing=$(ip -4 -o addr show 2>/dev/null) || return 1
    awk '{ sub("/.*", "", $4); print $4 }' <<<"$listing"
  elif command -v hostname >/dev/null; then
    # Leaves out the loopback interface's addresses: one more there is not seen.
    hostname -I 2>/dev/null | tr ' ' '\n' | grep -E '^[0-9]+(\.[0-9]+){3}$'
    return 0
  else
    return 1
  fi
}

addresses=$(ipv4_addresses) || exit 0
# As the WiFi transport picks one: any IPv4 address that is not 127.0.0.1 itself.
if grep -qvxF -e 127.0.0.1 -e "" <<<"$addresses"; then exit 0; fi
echo "tests: no IPv4 address besides 127.0.0.1 here, so the WiFi pairing ends with \"no address\" and every WiFi-paired test will fail; connect a network, or for the tests add one: ip addr add 127.0.0.2/8 dev lo"
exit 0
