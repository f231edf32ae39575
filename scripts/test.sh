#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs what is needed, builds, and runs every test. Tests that need a display start
# their own Xvfb; nothing here needs a person.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh" "$@"
build=${BUILD_DIR:-$here/build}
cd "$build"
"$here/scripts/check-address.sh"
# A case that fails is run once more before the run fails: a few end-to-end cases drive
# real programs (browsers, GUI, killed processes) and their timing on a loaded machine.
ctest --output-on-failure -j"$(nproc)" --timeout 600 --repeat until-pass:2
