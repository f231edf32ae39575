#!/usr/bin/env bash
# Installs what is needed, builds, and starts TolvaneWizard.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh"
exec "${BUILD_DIR:-$here/build}/wizard/TolvaneWizard"
