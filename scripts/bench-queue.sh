#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Scaling: the latency of one C_FindObjectsInit while 1, 8 and 32 other client processes keep
# each subject busy (for our module their requests queue behind the service's card lock).
#   scripts/bench-queue.sh [DEPTHS] [extra tolvane-bench options, e.g. --load-op sign]
# DEPTHS defaults to 1,8,32; the table also has the figure with no other client.
set -uo pipefail
# shellcheck source=bench-env.sh
. "$(dirname "$0")/bench-env.sh"
bench_isolate "$0" "$@"
DEPTHS=${1:-1,8,32}
shift || true
bench_init
bench_ours_start card2 || bench_log "our module is left out: $OURS_REASON"
bench_subject_args
"$BENCH_TOOL" --mode queue --queue "$DEPTHS" "${BENCH_SUBJECTS[@]}" --card card2 --budget-ms 1000 \
  --samples 200 "$@"
bench_report_service_memory
