#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# scripts/demo.sh once as CI runs it: no display, no person, the project already built
# (TOLVANE_BUILD_DIR). It must pair, sign, verify and end cleanly, and leave a screenshot of
# every wizard page; the screenshots are kept in $TOLVANE_BUILD_DIR/artifacts/demo.
set -u
: "${TOLVANE_BUILD_DIR:?}" "${TOLVANE_SOURCE_DIR:?}"
work=$(mktemp -d /tmp/tolvane-demo-ci.XXXXXX)
trap 'rm -rf "$work"' EXIT

env -u DISPLAY BUILD_DIR="$TOLVANE_BUILD_DIR" "$TOLVANE_SOURCE_DIR/scripts/demo.sh" \
  --no-install --no-build --demo-dir "$work/demo" </dev/null >"$work/out.txt" 2>&1
status=$?
cat "$work/out.txt"

failed=""
fail() { echo "demo_ci: $*" >&2; failed=1; }
[ "$status" -eq 0 ] || fail "the demo ended with status $status"
grep -q '^    mode: ci, simulated phone$' "$work/out.txt" \
  || fail "the demo did not choose CI mode without a display"
grep -q '^    openssl: Verified OK$' "$work/out.txt" || fail "no verified signature in the output"
grep -q '^Demo finished: paired, signed and verified.$' "$work/out.txt" || fail "no final line"
for page in 01-introduction 02-steps-wifi 03-usage 04-pairing-qr 05-final-page; do
  shot=$work/demo/screenshots/$page.png
  [ "$(head -c 8 "$shot" 2>/dev/null | od -An -tx1 | tr -d ' ')" = 89504e470d0a1a0a ] \
    || fail "no screenshot $page.png"
done
mkdir -p "$TOLVANE_BUILD_DIR/artifacts/demo"
cp "$work"/demo/screenshots/*.png "$TOLVANE_BUILD_DIR/artifacts/demo/" 2>/dev/null
[ -z "$failed" ]
