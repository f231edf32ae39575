#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the libFuzzer harnesses (clang, into build-fuzz) and runs each for SECONDS seconds
# (default 60) from its seed corpus (fuzz/corpus, seeds made from the simulated phone's
# transcripts). Prints executions and coverage per harness; any crash, leak or failed check
# fails the run and leaves its input in build-fuzz/artifacts/<harness>/.
# Usage: scripts/fuzz.sh [SECONDS] [HARNESS...]; FUZZ_BUILD_DIR, JOBS as for the build.
# fuzz_module_replies takes a private /tmp for its stand-in service: run as root.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
build=${FUZZ_BUILD_DIR:-$here/build-fuzz}
jobs=${JOBS:-$(nproc)}

cmake -S "$here" --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j"$jobs" --target fuzzers

# A real certificate for the module's harness, so that its signatures are reached.
cards=$build/test-cards
"$here/scripts/make-test-cards.sh" "$cards" >/dev/null
export TOLVANE_FUZZ_CERT=$cards/CertFirmaDigital.crt.der

harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
  for f in "$here"/fuzz/fuzz_*.cpp; do harnesses+=("$(basename "$f" .cpp)"); done
fi

export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
failed=()
summary=()
for h in "${harnesses[@]}"; do
  corpus=$build/corpus/$h
  artifacts=$build/artifacts/$h
  mkdir -p "$corpus" "$artifacts"
  log=$build/$h.log
  echo "fuzz: $h for ${seconds}s"
  status=0
  # The working corpus grows in the build folder; the seeds in the tree stay as they are.
  "$build/fuzz/$h" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" "$here/fuzz/corpus/$h" >"$log" 2>&1 || status=$?
  line=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  execs=$(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}' || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$line")
  summary+=("$(printf '%-30s execs %-10s cov %-6s ft %-6s %s' "$h" "${execs:-?}" "${cov:-?}" "${ft:-?}" \
    "$([ $status -eq 0 ] && echo ok || echo "FAILED (see $log)")")")
  [ $status -eq 0 ] || failed+=("$h")
done
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  for h in "${failed[@]}"; do grep -E 'ERROR|SUMMARY|deadly|Test unit written' "$build/$h.log" | head -5 >&2; done
  exit 1
fi
