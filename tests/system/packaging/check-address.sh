#!/bin/bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# scripts/check-address.sh in network namespaces of its own: it must speak up exactly when
# the WiFi transport would find no IPv4 address besides 127.0.0.1, through `ip` and, where
# `ip` is missing, through `hostname -I`. Needs root (unshare -n); skipped (77) otherwise.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=${TOLVANE_SOURCE_DIR:-$here/../../..}
. "$here/testlib.sh"
script="$source_dir/scripts/check-address.sh"
# A run started by .ci/run or scripts/test.sh has said it already: each case below starts
# from a caller that has not.
unset TOLVANE_ADDRESS_CHECKED

if ! unshare -n true 2>/dev/null; then
  echo "skipped: no network namespace can be made here (needs root)"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A PATH with what the script needs and no `ip`.
no_ip="$work/no-ip"
mkdir -p "$no_ip"
for t in bash hostname tr grep awk; do ln -s "$(command -v "$t")" "$no_ip/$t"; done

# said SETUP [PATH]: what the script prints in a fresh namespace after the SETUP commands;
# fails when a SETUP command or the script fails (the script itself always exits 0).
said() {
  unshare -n bash -c 'set -e; eval "$1" >/dev/null; PATH=$2 bash "$0"' "$script" "$1" "${2:-$PATH}"
}
warns() {
  local out
  out=$(said "$@") && [[ $out == *"no IPv4 address besides 127.0.0.1"*"WiFi-paired test"*"ip addr add"* ]]
}
quiet() {
  local out
  out=$(said "$@") && [ -z "$out" ]
}

lo_up='ip link set lo up'
second_loopback="$lo_up && ip addr add 127.0.0.2/8 dev lo"
# An address on an interface of the namespace's own (a documentation range, never reached).
other_interface="$lo_up && ip link add tvca0 type veth peer name tvcb0 &&
  ip addr add 198.51.100.7/24 dev tvca0 && ip link set tvca0 up && ip link set tvcb0 up"

check "nothing up: it warns" warns true
check "only 127.0.0.1: it warns, naming the cause, the tests and the fix" warns "$lo_up"
check "127.0.0.2 beside it: quiet, as the transport takes that one" quiet "$second_loopback"
check "an address on another interface: quiet" quiet "$other_interface"
check "said once already (TOLVANE_ADDRESS_CHECKED): quiet" \
  quiet "$lo_up; export TOLVANE_ADDRESS_CHECKED=1"
check "without ip, only 127.0.0.1: it warns" warns "$lo_up" "$no_ip"
check "without ip, an address on another interface: quiet" quiet "$other_interface" "$no_ip"
finish
