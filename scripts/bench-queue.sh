#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Scaling: the latency of one C_FindObjectsInit while 1, 8, 32 and 64 other client processes
# keep each subject busy (for our module their requests queue behind the service's card lock),
# and its growth over the figure alone. A subject that does not start fails the run.
#   scripts/bench-queue.sh [DEPTHS] [extra tolvane-bench options, e.g. --load-op sign]
# DEPTHS defaults to 1,8,32,64; the table also has the figure with no other client.
set -uo pipefail
# shellcheck source=bench-env.sh
. "$(dirname "$0")/bench-env.sh"
bench_isolate "$0" "$@"
DEPTHS=${1:-1,8,32,64}
shift || true
bench_init
bench_subjects_start card2
bench_subject_args
"$BENCH_TOOL" --mode queue --queue "$DEPTHS" "${BENCH_SUBJECTS[@]}" --card card2 --budget-ms 1000 \
  --samples 200 "$@"
bench_report_service_memory
