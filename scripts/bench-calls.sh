#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Per-call figures: tolvane-bench over our module with the service, our module with the
# protocol's floor server, SoftHSM2 through p11-kit's remoting and SoftHSM2 loaded directly, side
# by side in one run. A subject that does not start fails the run.
#   scripts/bench-calls.sh [extra tolvane-bench options, e.g. --samples 200]
# Prints a Markdown table of medians [p10 - p90] and the ratios ours/floor, ours/p11kit and
# ours/softhsm.
# BUILD_DIR (default build/) is configured with -DTOLVANE_BUILD_BENCH=ON and built first.
set -uo pipefail
# shellcheck source=bench-env.sh
. "$(dirname "$0")/bench-env.sh"
bench_isolate "$0" "$@"
bench_init

bench_subjects_start card2
# Our service holds one card at a time: restarted with card3 for the second phase.
switch=(--switch-card "$BENCH_HERE/scripts/bench-env.sh switch-card")
bench_subject_args
"$BENCH_TOOL" "${BENCH_SUBJECTS[@]}" --card card2 --card card3 "${switch[@]}" "$@"
