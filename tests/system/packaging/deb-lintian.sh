#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# lintian on the Debian package that build-packages.sh made: no error and no warning, and no
# tag overridden but the one the package documents. Usage: deb-lintian.sh PACKAGE_DIR
set -uo pipefail
dir=${1:?usage: deb-lintian.sh PACKAGE_DIR}
. "$(dirname "$0")/testlib.sh"

# Overridden in the package (usr/share/lintian/overrides/tolvane), each for its stated reason.
allowed_overrides=(initial-upload-closes-no-bugs)

deb=$(only_package "$dir" 'tolvane_*.deb') || { fail "the Debian package"; finish; }
echo "$deb"
report=$(mktemp)
trap 'rm -f "$report" "$report.overrides"' EXIT

lintian --fail-on error,warning --display-info "$deb" >"$report" 2>&1
status=$?
grep -v 'running with root privileges' "$report" | sed 's/^/    | /'
# Overridden tags are listed only on request, and then count for --fail-on: a run of its own.
lintian --fail-on none --show-overrides "$deb" 2>/dev/null | grep '^O: ' >"$report.overrides"
sed 's/^/    | /' "$report.overrides"
check "lintian exits with 0" test $status -eq 0
check "lintian reports no error" test -z "$(grep '^E: ' "$report")"
check "lintian reports no warning" test -z "$(grep '^W: ' "$report")"

unexpected_overrides() {
  local tag allowed ok=0
  while read -r tag; do
    for allowed in "${allowed_overrides[@]}"; do [ "$tag" = "$allowed" ] && continue 2; done
    echo "overridden: $tag" >&2; ok=1
  done < <(sed -n 's/^O: [^:]*: \([^ ]*\).*/\1/p' "$report.overrides")
  return $ok
}
check "no other tag is overridden (${allowed_overrides[*]})" unexpected_overrides
finish
