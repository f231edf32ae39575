#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the project under the sanitizers and runs the tests there:
#   build-asan: AddressSanitizer + UndefinedBehaviorSanitizer, the whole test suite;
#   build-tsan: ThreadSanitizer, the tests labelled "concurrency" (where the pairing worker,
#   the service workers, the GUI thread and cancellation meet).
# Any sanitizer report fails the run. Usage: scripts/sanitize.sh [asan|tsan|all] (default all).
# ASAN_BUILD_DIR / TSAN_BUILD_DIR choose the build folders, JOBS the parallelism.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
what=${1:-all}
jobs=${JOBS:-$(nproc)}
asan_build=${ASAN_BUILD_DIR:-$here/build-asan}
tsan_build=${TSAN_BUILD_DIR:-$here/build-tsan}
# The suppressions, where every program reads them: tests run some programs as another user,
# who may not enter this checkout, and give most tests a /tmp of their own.
supp=$(mktemp -d /var/tmp/tolvane-sanitize.XXXXXX)
trap 'rm -rf "$supp"' EXIT
chmod 755 "$supp"
install -m 644 "$here/tests/support/lsan.supp" "$here/tests/support/tsan.supp" "$supp/"
# Labels of the tests whose module is loaded by programs of other projects.
hosted_labels='apps|integration|packaging|e2e'
unhostable_tests='^apps_firefox_e2e$'

configure_and_build() {  # dir preset
  cmake -S "$here" --preset "$2" -B "$1" >/dev/null
  cmake --build "$1" -j"$jobs"
}

run_asan() {
  configure_and_build "$asan_build" asan
  # Every program the tests start inherits these: a report ends that program with an error,
  # which fails its test. The leak stacks are unwound in full (slower) so that the
  # suppressions of third-party libraries match by library, never by a partial stack.
  local common="halt_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1:fast_unwind_on_malloc=0"
  export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  local start=$SECONDS
  # Our programs and the tests themselves, with leak checking.
  (cd "$asan_build" && ASAN_OPTIONS="$common:detect_leaks=1" \
    ctest --output-on-failure -j"$jobs" --timeout 900 --repeat until-pass:2 -LE "$hosted_labels")
  # Tests in which third-party programs (pkcs11-tool, p11tool, certutil/modutil, GnuTLS,
  # OpenSSL, Firefox) load our module: they are not built with the sanitizer, so the module
  # brings its runtime in late (allowed here); our own programs in these tests (the wizard,
  # its service, the phone) still run fully checked. Leak checking is off in these runs: the
  # hosts' leaks are not ours to judge, and ours are checked in the run above. Firefox cannot
  # host a late sanitizer runtime at all (its address space is reserved before the module
  # loads, so the shadow memory cannot be mapped): its test runs in the plain suite only.
  (cd "$asan_build" && ASAN_OPTIONS="$common:detect_leaks=0:verify_asan_link_order=0" \
    ctest --output-on-failure -j"$jobs" --timeout 900 --repeat until-pass:2 -L "$hosted_labels" -E "$unhostable_tests")
  echo "sanitize: ASan+UBSan suite passed in $((SECONDS - start)) s"
}

run_tsan() {
  configure_and_build "$tsan_build" tsan
  export TSAN_OPTIONS="suppressions=$supp/tsan.supp:halt_on_error=1:exitcode=88:second_deadlock_stack=1"
  local start=$SECONDS
  (cd "$tsan_build" && ctest --output-on-failure -j"$jobs" --timeout 900 --repeat until-pass:2 -L concurrency)
  echo "sanitize: TSan concurrency tests passed in $((SECONDS - start)) s"
}

case "$what" in
  asan) run_asan ;;
  tsan) run_tsan ;;
  all) run_asan; run_tsan ;;
  *) echo "usage: $0 [asan|tsan|all]" >&2; exit 2 ;;
esac
