#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Resident growth of a client process over many calls (default 10,000) through each subject:
# tolvane-bench --mode rss samples its own VmRSS every tenth of the run. A flat line means no
# leak. Also prints the service's peak resident size (VmHWM) when our module is measured.
#   scripts/bench-memory.sh [CALLS] [extra tolvane-bench options, e.g. --ops find,sign]
set -uo pipefail
# shellcheck source=bench-env.sh
. "$(dirname "$0")/bench-env.sh"
bench_isolate "$0" "$@"
CALLS=${1:-10000}
shift || true
bench_init
bench_subjects_start card2
bench_subject_args
"$BENCH_TOOL" --mode rss --calls "$CALLS" "${BENCH_SUBJECTS[@]}" --card card2 "$@"
bench_report_service_memory
