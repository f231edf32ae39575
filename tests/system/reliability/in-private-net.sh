#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs a command in a network namespace of its own: loopback up, and a veth pair whose v0 holds
# a documentation address, so that the wizard finds the non-loopback IPv4 address its pairing
# code needs. Traffic never leaves the namespace; iptables rules made inside stay inside.
# The command also gets a /tmp of its own (private-tmp.sh). Exit status 77 (skipped) when no
# namespace can be made here.
#   in-private-net.sh COMMAND [ARGS...]
set -u
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${TOLVANE_PRIVATE_NET:-}" ]; then
  unshare --net true 2>/dev/null || { echo "SKIPPED: no network namespace here"; exit 77; }
  exec env TOLVANE_PRIVATE_NET=1 unshare --net "$0" "$@"
fi
ip link set lo up &&
  ip link add v0 type veth peer name v1 &&
  ip addr add 198.51.100.1/24 dev v0 &&
  ip link set v0 up && ip link set v1 up ||
  { echo "in-private-net.sh: cannot set up the namespace's links" >&2; exit 1; }
exec "$here/../apps/private-tmp.sh" "$@"
