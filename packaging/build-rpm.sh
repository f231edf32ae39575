#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the RPM package tolvane-<version>-<release>.<arch>.rpm with CPack and rpmbuild (on
# Debian: the package rpm): configures a build tree for the prefix /usr (without the tests),
# builds it and runs CPack. Prints the package's path last. The same tree serves
# build-deb.sh. Usage: packaging/build-rpm.sh [BUILD_DIR [OUTPUT_DIR]]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$here/build-packages}")
output=$(realpath -m "${2:-$build}")
. "$here/packaging/package-tree.sh"
build_package RPM "$here" "$build" "$output" 'tolvane-*.rpm'
