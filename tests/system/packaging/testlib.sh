# SPDX-License-Identifier: LGPL-2.1-or-later
# shellcheck shell=bash
# Helpers shared by the packaging test scripts (sourced).
failures=0

fail() { printf 'FAIL: %s\n' "$*" >&2; failures=$((failures + 1)); }
pass() { printf 'ok: %s\n' "$*"; }

# check DESCRIPTION COMMAND...: runs the command, counts a failure when it fails.
check() {
  local what=$1; shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

# Ends a test script: status 1 when any check failed.
finish() {
  if [ "$failures" -ne 0 ]; then
    printf '%d check(s) failed\n' "$failures" >&2
    exit 1
  fi
  echo "all checks passed"
}

# only_package DIR PATTERN: prints the one package in DIR that matches PATTERN (as written
# by build-packages.sh); fails when there is none or more than one.
only_package() {
  local found
  mapfile -t found < <(find "$1" -maxdepth 1 -name "$2" | sort)
  if [ ${#found[@]} -ne 1 ]; then
    echo "expected one $2 in $1, found ${#found[@]}: ${found[*]}" >&2
    return 1
  fi
  echo "${found[0]}"
}
