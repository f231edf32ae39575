#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the Debian package and the RPM from one build tree of their own (prefix /usr) with
# packaging/build-deb.sh and packaging/build-rpm.sh, into OUTPUT_DIR, for the tests that
# check them. Packages of an earlier run are removed first, so that OUTPUT_DIR holds exactly
# one of each. Usage: build-packages.sh BUILD_DIR OUTPUT_DIR
set -uo pipefail
build=${1:?usage: build-packages.sh BUILD_DIR OUTPUT_DIR}
output=${2:?usage: build-packages.sh BUILD_DIR OUTPUT_DIR}
here=$(cd "$(dirname "$0")" && pwd)
source_dir=${TOLVANE_SOURCE_DIR:-$here/../../..}

mkdir -p "$output"
rm -f "$output"/tolvane_*.deb "$output"/tolvane-*.rpm
for kind in deb rpm; do
  echo "== packaging/build-$kind.sh"
  if ! package=$("$source_dir/packaging/build-$kind.sh" "$build" "$output" 2>"$output/build-$kind.log"); then
    tail -n 60 "$output/build-$kind.log" >&2
    echo "FAIL: packaging/build-$kind.sh" >&2
    exit 1
  fi
  echo "$package"
done
