#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Clones the checkout's committed state under /tmp, builds it there and runs the tests that
# take a /tmp of their own (the shell wrapper, the C++ helpers of the module, service and
# reliability tests, the display wrapper): they must still reach a checkout and a build
# folder that live under /tmp. The clone is removed afterwards.
#   scripts/test-tmp-clone.sh [CTEST_REGEX]   (JOBS sets the parallelism)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}
pattern=${1:-'^(apps_openssl|ServiceTest\.|Pkcs11Login\.|PairedService\.|AccessTest\.|FaultTest\.|SimLinkTest\.|QrScreenTest\.)'}
work=$(mktemp -d /tmp/tolvane-clone.XXXXXX)
chmod 755 "$work"  # as a clone made by hand: other users (the access tests) read the module
trap 'rm -rf "$work"' EXIT
git clone -q --no-local "$here" "$work/src"
cmake -S "$work/src" --preset default -B "$work/src/build" >/dev/null
cmake --build "$work/src/build" -j"$jobs" >/dev/null
cd "$work/src/build"
# The same call as the README's test command, on a part of the suite; the tests take their
# own /tmp even when this script already runs in one.
env -u TOLVANE_PRIVATE_TMP ctest --output-on-failure -j"$jobs" --timeout 600 --repeat until-pass:2 -R "$pattern"
count=$(ctest -N -R "$pattern" | sed -n 's/^Total Tests: //p')
[ "${count:-0}" -gt 0 ] || { echo "test-tmp-clone: no test matches $pattern" >&2; exit 1; }
echo "test-tmp-clone: $count tests passed from a checkout under /tmp"
