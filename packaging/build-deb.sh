#!/usr/bin/env bash
# Builds the Debian package tolvane_<version>_<arch>.deb: configures a build tree for the
# prefix /usr (without the tests), builds it and runs CPack. Prints the package's path last.
# Usage: packaging/build-deb.sh [BUILD_DIR [OUTPUT_DIR]]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$here/build-deb}")
output=$(realpath -m "${2:-$build}")
jobs=${JOBS:-$(nproc)}

cmake -S "$here" -B "$build" -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" -DTOLVANE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$jobs" >/dev/null
mkdir -p "$output"
(cd "$build" && cpack -G DEB -B "$output" >&2)
package=$(find "$output" -maxdepth 1 -name 'tolvane_*.deb' -newer "$build/CPackConfig.cmake" | sort | tail -n 1)
if [ -z "$package" ]; then
  echo "build-deb: cpack made no package in $output" >&2
  exit 1
fi
echo "$package"
