#!/bin/bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The README's applications table against the test suite: every test it names (a CTest
# name, or a pattern such as PairedService.PkcsTool*) exists, and every test that drives a
# real application is named by a row. Usage: readme-applications.sh BUILD_DIR
set -uo pipefail
build=${1:?usage: readme-applications.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
source_dir=${TOLVANE_SOURCE_DIR:-$here/../../..}
. "$here/testlib.sh"

# Tests of the apps area that drive no application of the table: the demo, the diagnosis
# command, and the module's own threading and lifecycle scenarios.
not_applications='^apps_(demo_ci|diagnose_.*|two_threads|second_initialize|finalize_at_exit)$'

mapfile -t tests < <(ctest --test-dir "$build" -N 2>/dev/null | sed -n 's/^ *Test *#[0-9]*: //p')
check "ctest lists the suite" test ${#tests[@]} -gt 0

# The last column of each row of the table under "## Applications".
mapfile -t named < <(awk '
  /^## / { inside = ($0 == "## Applications"); next }
  inside && /^\| / && !/^\| ---/ && !/^\| Application / {
    n = split($0, cell, "|"); print cell[n - 1]
  }' "$source_dir/README.md" | grep -o '`[^`]*`' | tr -d '`')
check "the table names tests" test ${#named[@]} -gt 0

matches() {  # PATTERN: some test's name matches it
  local t
  for t in "${tests[@]}"; do
    # shellcheck disable=SC2053  # the pattern is meant to match as a pattern
    [[ $t == $1 ]] && return 0
  done
  return 1
}
for pattern in "${named[@]}"; do
  check "the table's test $pattern exists" matches "$pattern"
done

named_by_table() {  # TEST: some pattern of the table matches it
  local p
  for p in "${named[@]}"; do
    # shellcheck disable=SC2053
    [[ $1 == $p ]] && return 0
  done
  return 1
}
for t in "${tests[@]}"; do
  [[ $t =~ ^apps_ ]] || continue
  [[ $t =~ $not_applications ]] && continue
  check "the application test $t is in the table" named_by_table "$t"
done
finish
