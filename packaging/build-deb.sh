#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the Debian package tolvane_<version>-<revision>_<arch>.deb: configures a build tree
# for the prefix /usr (without the tests), builds it and runs CPack. Prints the package's
# path last. Usage: packaging/build-deb.sh [BUILD_DIR [OUTPUT_DIR]]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$here/build-packages}")
output=$(realpath -m "${2:-$build}")
. "$here/packaging/package-tree.sh"
build_package DEB "$here" "$build" "$output" 'tolvane_*.deb'
