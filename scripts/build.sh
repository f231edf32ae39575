#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Configures (the preset "default") and builds into BUILD_DIR (default: build/). BUILD_TYPE
# replaces the preset's build type; extra arguments go to cmake.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
type=()
[ -z "${BUILD_TYPE:-}" ] || type=("-DCMAKE_BUILD_TYPE=$BUILD_TYPE")
cmake -S "$here" --preset default -B "$build" "${type[@]}" "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
