#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Records a transcript of the simulated phone serving a real session: the service (the test
# host, without the wizard window) pairs over WiFi, then pkcs11-tool lists the objects, logs
# in with a wrong PIN and then the right one, and signs. Usage: make-transcript.sh BUILD OUT.
# Needs the normal build (ServiceHost, the module, the phone) and the root's private /tmp is
# not needed: run it while no other service runs.
set -euo pipefail
build=$1
out=$2
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/tolvane-transcript.XXXXXX)
host_pid=
phone_pid=
cleanup() {
  [ -n "$phone_pid" ] && kill "$phone_pid" 2>/dev/null || true
  [ -n "$host_pid" ] && kill -- "-$host_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cards=$build/test-cards
[ -r "$cards/card2.profile" ] || { cards=$work/cards; "$here/scripts/make-test-cards.sh" "$cards" >/dev/null; }
sed -e 's/^absent=.*/absent=1/' "$cards/card2.profile" >"$cards/fuzz-seed.profile"
grep -q '^absent=' "$cards/fuzz-seed.profile" || echo 'absent=1' >>"$cards/fuzz-seed.profile"
export HOME=$work
setsid "$here/tests/support/with-xvfb.sh" "$build/tests/support/ServiceHost" --code-file "$work/code" \
  --ready-file "$work/ready" --answer ok --timeout 120 >"$work/host.log" 2>&1 &
host_pid=$!
for _ in $(seq 300); do [ -s "$work/code" ] && break; sleep 0.1; done
timeout 120 "$build/tools/phone-sim/tolvane-phone-sim" --card "$cards/fuzz-seed.profile" \
  --pairing-code "$(head -1 "$work/code")" --transcript "$out" >"$work/phone.log" 2>&1 &
phone_pid=$!
for _ in $(seq 300); do [ -s "$work/ready" ] && break; sleep 0.1; done
[ "$(cat "$work/ready")" = "0 0" ] || { cat "$work/host.log" "$work/phone.log" >&2; exit 1; }
module=$build/pkcs11/libtolvanepkcs11.so
tool() { timeout 60 pkcs11-tool --module "$module" "$@" >/dev/null 2>&1 || true; }
tool --list-objects
tool --login --pin 9999 --list-objects
printf 'fuzz seed data' >"$work/data"
tool --login --pin 1234 --sign --mechanism SHA256-RSA-PKCS --label CertFirmaDigital \
  --input-file "$work/data" --output-file "$work/sig"
kill -- "-$host_pid" 2>/dev/null || true
wait "$phone_pid" 2>/dev/null || true
phone_pid=
