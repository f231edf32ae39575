#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Shared set-up of the benchmark scripts (sourced by scripts/bench-*.sh, not run by itself).
# Builds what is needed and prepares the three subjects in a private temp dir:
#   softhsm  SoftHSM2 loaded directly, with tokens "card2" and "card3" that hold the same
#            certificates and keys as the test cards (certificate, public and private key each)
#   p11kit   the same SoftHSM2 tokens through p11-kit's remoting (p11-kit server + p11-kit-client.so)
#   ours     libtolvanepkcs11 against the service paired with the simulated phone
#   floor    libtolvanepkcs11 (built for the floor's socket) against bench/FloorServer.cpp, a
#            minimal one-thread server of the same local protocol serving ours' certificate list
# Everything lives in $BENCH_DIR and is removed, and every process started here is ended, on exit.

BENCH_HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$BENCH_HERE/build}
BENCH_PIN=1234
SOFTHSM_LIB=${SOFTHSM_LIB:-/usr/lib/softhsm/libsofthsm2.so}
P11KIT_CLIENT_LIB=${P11KIT_CLIENT_LIB:-/usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-client.so}
OURS_LIB=$BUILD_DIR/pkcs11/libtolvanepkcs11.so
BENCH_TOOL=$BUILD_DIR/bench/tolvane-bench
SERVICE_SOCKET=/tmp/ruvoWizard_service.socket
FLOOR_LIB=$BUILD_DIR/bench/libtolvanepkcs11-floor.so
FLOOR_TOOL=$BUILD_DIR/bench/tolvane-floor
FLOOR_SOCKET=/tmp/tolvaneFloor_service.socket

declare -a BENCH_PIDS=()
OURS_REASON=""

bench_log() { echo "bench: $*" >&2; }

# A subject that cannot run fails the whole run: a table without it would read as complete.
bench_fail() {
  echo "bench: FAILED: $*" >&2
  exit 1
}

bench_cleanup() {
  bench_floor_stop
  bench_ours_stop
  local pid
  for pid in "${BENCH_PIDS[@]}"; do
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  [ -n "${BENCH_DIR:-}" ] && rm -rf "$BENCH_DIR"
}

# bench_build: configures with the benchmarks on and builds the harness, the module, the
# wizard and the simulated phone (whatever of them exists yet).
bench_build() {
  mkdir -p "$BUILD_DIR"
  cmake -S "$BENCH_HERE" --preset bench -B "$BUILD_DIR" >"$BUILD_DIR/bench-cmake.log" 2>&1 \
    || { cat "$BUILD_DIR/bench-cmake.log" >&2; return 1; }
  cmake --build "$BUILD_DIR" -j"$(nproc)" --target tolvane-bench tolvane-floor tolvanepkcs11-floor >/dev/null \
    || return 1
  local t
  for t in tolvanepkcs11 TolvaneWizard tolvane-phone-sim ServiceHost; do
    cmake --build "$BUILD_DIR" -j"$(nproc)" --target "$t" >/dev/null 2>&1 || true
  done
}

# bench_isolate "$0" "$@": runs the calling script again in a private mount namespace whose /tmp
# is a fresh directory. Our service's rendezvous socket has a fixed path in /tmp; with a /tmp of
# its own the benchmark neither meets a service (or test) running on the machine nor disturbs
# it. Needs root (as on the build machines); elsewhere the script runs as it is, and our
# subject is left out if another service holds the socket. TOLVANE_BENCH_PRIVATE_TMP=0 skips it.
# That /tmp is a folder of the machine's own /tmp, on the same file system; with
# TOLVANE_BENCH_TMPFS=1 it is a fresh tmpfs instead, as many distributions mount /tmp (every
# request creates and removes a client path there, and the file system decides what that costs).
bench_isolate() {
  [ -z "${TOLVANE_BENCH_IN_NS:-}" ] && [ "${TOLVANE_BENCH_PRIVATE_TMP:-1}" = 1 ] || return 0
  case "$BENCH_HERE/" in /tmp/*) return 0 ;; esac
  case "$BUILD_DIR/" in /tmp/*) return 0 ;; esac
  unshare -m --propagation private true 2>/dev/null || return 0
  local outer rc
  outer=$(mktemp -d /tmp/tolvane-bench-tmp.XXXXXX)
  chmod 1777 "$outer"
  TOLVANE_BENCH_IN_NS=1 unshare -m --propagation private \
    bash -c 'if [ "${TOLVANE_BENCH_TMPFS:-0}" = 1 ]; then mount -t tmpfs -o mode=1777 tmpfs /tmp; else mount --bind "$1" /tmp; fi && shift && exec "$@"' _ "$outer" bash "$@"
  rc=$?
  rm -rf "$outer"
  exit $rc
}

bench_init() {
  bench_build || { bench_log "build failed"; exit 1; }
  BENCH_DIR=$(mktemp -d /tmp/tolvane-bench.XXXXXX)
  export BENCH_DIR BUILD_DIR
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
  export HOME=$BENCH_DIR/home XDG_RUNTIME_DIR=$BENCH_DIR/run
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  # Test cards are slow to make (RSA keys) and never change: kept beside the build.
  export CARDS_DIR=${TOLVANE_BENCH_CARDS:-$BUILD_DIR/bench-cards}
  "$BENCH_HERE/scripts/make-test-cards.sh" "$CARDS_DIR" >/dev/null
  bench_softhsm_setup
  bench_p11kit_start
}

# The certificates (names in the test cards) each card's token holds.
bench_card_certs() {
  case $1 in
    card2) echo "CertAutenticacion CertFirmaDigital" ;;
    card3) echo "CertAutenticacion CertFirmaDigital CertCifrado" ;;
  esac
}

bench_softhsm_setup() {
  mkdir -p "$BENCH_DIR/softhsm/tokens"
  export SOFTHSM2_CONF=$BENCH_DIR/softhsm/softhsm2.conf
  printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\nslots.removable = false\n' \
    "$BENCH_DIR/softhsm/tokens" >"$SOFTHSM2_CONF"
  local card name id der
  for card in card2 card3; do
    softhsm2-util --init-token --free --label "$card" --so-pin 5678 --pin "$BENCH_PIN" >/dev/null
    id=0
    for name in $(bench_card_certs "$card"); do
      id=$((id + 1))
      der=$BENCH_DIR/softhsm/$name
      openssl pkey -in "$CARDS_DIR/$name.key.pem" -outform DER -out "$der.key.der"
      openssl pkey -in "$CARDS_DIR/$name.key.pem" -pubout -outform DER -out "$der.pub.der"
      local type file
      for type in privkey:key cert:crt pubkey:pub; do
        file=$der.${type#*:}.der
        [ "${type#*:}" = crt ] && file=$CARDS_DIR/$name.crt.der
        pkcs11-tool --module "$SOFTHSM_LIB" --token-label "$card" --login --pin "$BENCH_PIN" \
          --write-object "$file" --type "${type%%:*}" --id "0$id" --label "$name" >/dev/null 2>&1 \
          || { bench_log "importing $name into SoftHSM2 failed"; exit 1; }
      done
    done
  done
}

bench_p11kit_start() {
  local out
  out=$(p11-kit server -s --provider "$SOFTHSM_LIB" "pkcs11:token=card2" "pkcs11:token=card3") \
    || { bench_log "p11-kit server did not start"; exit 1; }
  eval "$out"
  BENCH_PIDS+=("$P11_KIT_SERVER_PID")
  export P11_KIT_SERVER_ADDRESS
}

# bench_ours_start CARD: the service paired with the simulated phone holding CARD, confirming
# every signature by itself. Sets OURS_REASON and fails when our subject cannot run. The pid is
# kept in a file so that tolvane-bench's card switch (a child process) can stop and start it.
bench_ours_start() {
  local card=$1
  [ "$(bench_ours_card)" = "$card" ] && bench_ours_running && return 0
  bench_ours_stop
  if [ ! -f "$OURS_LIB" ]; then OURS_REASON="module not built"; return 1; fi
  if [ -e "$SERVICE_SOCKET" ] && bench_socket_live; then
    OURS_REASON="another service already holds $SERVICE_SOCKET"
    return 1
  fi
  local work=$BENCH_DIR/ours-$card
  rm -rf "$work"
  mkdir -p "$work"
  local profile=$CARDS_DIR/$card.profile
  if [ "${TOLVANE_BENCH_CONFIRM:-1}" = 0 ]; then
    # The phone signs at once: no confirmation dialog, so a signature shows the module's and
    # the service's own cost without the automated click. Beside the original: its paths are
    # relative to the profile's folder.
    profile=$CARDS_DIR/$card-noconfirm.profile
    sed 's/^confirm=.*/confirm=0/' "$CARDS_DIR/$card.profile" >"$profile"
  fi
  # The service without the GUI when the build has a host for it; else (or when that host
  # does not come up) the real wizard under its own Xvfb. Which one ran is in ours.kind.
  local host kind
  host=$BUILD_DIR/tests/support/ServiceHost
  OURS_REASON="neither a service host nor the wizard and the simulated phone are built"
  for kind in service-host wizard; do
    case $kind in
      service-host)
        # tests/support/ServiceHost: the service without the wizard window, paired over WiFi
        # with the simulated phone, answering the confirmation dialogs itself (needs a display
        # for them: its own Xvfb). Its pid is the service's.
        [ -x "$host" ] || continue
        TOLVANE_BUILD_DIR=$BUILD_DIR TOLVANE_SOURCE_DIR=$BENCH_HERE \
          "$BENCH_HERE/tests/support/with-xvfb.sh" bash -c 'echo $$ >"$1"; cp "$1" "$2"; shift 2; exec "$@"' _ \
          "$BENCH_DIR/ours.pid" "$BENCH_DIR/service.pid" "$host" --code-file "$work/code" \
          --ready-file "$work/ready" --dialog-log "$work/dialogs" --answer ok --timeout 86400 \
          >"$work/$kind.log" 2>&1 &
        bench_wait_file "$work/code" || { bench_log "ServiceHost gave no pairing code"; bench_ours_stop; continue; }
        "$BUILD_DIR/tools/phone-sim/tolvane-phone-sim" --card "$profile" --pairing-code "$(cat "$work/code")" \
          >"$work/phone.log" 2>&1 </dev/null &
        echo $! >"$BENCH_DIR/phone.pid" ;;
      wizard)
        [ -x "$BUILD_DIR/wizard/TolvaneWizard" ] && [ -x "$BUILD_DIR/tools/phone-sim/tolvane-phone-sim" ] || continue
        # Paired over USB through the stand-in adb; answers every confirmation.
        TOLVANE_BUILD_DIR=$BUILD_DIR TOLVANE_SOURCE_DIR=$BENCH_HERE \
          "$BENCH_HERE/tests/support/with-xvfb.sh" /usr/bin/python3 "$BENCH_HERE/bench/wizard_host.py" \
          --card "$profile" --work "$work" --ready-file "$work/ready" \
          --pid-file "$BENCH_DIR/ours.pid" --service-pid-file "$BENCH_DIR/service.pid" >"$work/$kind.log" 2>&1 & ;;
    esac
    echo "$card" >"$BENCH_DIR/ours.card"
    echo "$kind" >"$BENCH_DIR/ours.kind"
    # ServiceHost's ready file holds "<pairing result> <certificate result>"; both must be 0.
    if bench_ours_wait_ready "$work" && { [ "$kind" = wizard ] || [ "$(cat "$work/ready")" = "0 0" ]; }; then
      bench_log "our subject: $kind with $card"
      return 0
    fi
    OURS_REASON="the $kind did not come up ($(tail -3 "$work/$kind.log" | tr '\n' ' '))"
    bench_log "$OURS_REASON"
    bench_ours_stop
  done
  return 1
}

bench_wait_file() {
  local i
  for i in $(seq 1 300); do [ -s "$1" ] && return 0; sleep 0.1; done
  return 1
}

bench_ours_wait_ready() {
  local i
  for i in $(seq 1 900); do
    [ -s "$1/ready" ] && return 0
    [ -s "$BENCH_DIR/ours.pid" ] && ! bench_ours_running && return 1
    sleep 0.1
  done
  return 1
}

bench_ours_card() { cat "$BENCH_DIR/ours.card" 2>/dev/null; }
bench_ours_running() { bench_pid_alive "$(cat "$BENCH_DIR/ours.pid" 2>/dev/null)"; }

# A process that has ended but was not reaped (this machine's init does not reap) is not alive.
bench_pid_alive() {
  [ -n "$1" ] && [ -r "/proc/$1/stat" ] || return 1
  local state
  state=$(sed 's/^.*) //' "/proc/$1/stat" | cut -d' ' -f1)
  [ "$state" != Z ] && [ "$state" != X ]
}

bench_socket_live() {
  python3 -c 'import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])' "$SERVICE_SOCKET" 2>/dev/null
}

bench_ours_stop() {
  [ -n "${BENCH_DIR:-}" ] || return 0
  local pid phone
  pid=$(cat "$BENCH_DIR/ours.pid" 2>/dev/null)
  phone=$(cat "$BENCH_DIR/phone.pid" 2>/dev/null)
  rm -f "$BENCH_DIR/ours.pid" "$BENCH_DIR/ours.card" "$BENCH_DIR/service.pid" "$BENCH_DIR/ours.kind" \
        "$BENCH_DIR/phone.pid"
  # The service first: it closes the link, and the phone then ends by itself.
  [ -n "$pid" ] && bench_end_process "$pid" 400
  [ -n "$phone" ] && bench_end_process "$phone" 50
  return 0
}

# bench_end_process PID TENTHS: SIGTERM, up to TENTHS tenths of a second, then SIGKILL.
bench_end_process() {
  kill "$1" 2>/dev/null
  local i
  for i in $(seq 1 "$2"); do bench_pid_alive "$1" || break; sleep 0.1; done
  bench_pid_alive "$1" && kill -9 "$1" 2>/dev/null
  wait "$1" 2>/dev/null
  return 0
}

# The service's peak and current resident size, from /proc (the host process serves the module).
bench_report_service_memory() {
  bench_ours_running || return 0
  local pid
  pid=$(cat "$BENCH_DIR/service.pid" 2>/dev/null)
  bench_pid_alive "$pid" || return 0
  echo
  echo "Service ($(bench_ours_card), $(cat "$BENCH_DIR/ours.kind" 2>/dev/null)): peak resident $(awk '/^VmHWM/ { print $2, $3 }' "/proc/$pid/status")," \
       "now $(awk '/^VmRSS/ { print $2, $3 }' "/proc/$pid/status")"
}

# bench_floor_start: the floor server, serving the certificate list of our running service
# (so after each bench_ours_start). Sets FLOOR_REASON and fails when it cannot run.
bench_floor_start() {
  bench_floor_stop
  FLOOR_REASON=""
  [ -x "$FLOOR_TOOL" ] && [ -f "$FLOOR_LIB" ] || { FLOOR_REASON="the floor server or its module is not built"; return 1; }
  rm -f "$BENCH_DIR/floor.ready"
  "$FLOOR_TOOL" --socket "$FLOOR_SOCKET" --list-from "$SERVICE_SOCKET" --ready-file "$BENCH_DIR/floor.ready" \
    >"$BENCH_DIR/floor.log" 2>&1 </dev/null &
  echo $! >"$BENCH_DIR/floor.pid"
  bench_wait_file "$BENCH_DIR/floor.ready" && return 0
  FLOOR_REASON="the floor server did not come up ($(tail -2 "$BENCH_DIR/floor.log" | tr '\n' ' '))"
  bench_floor_stop
  return 1
}

bench_floor_stop() {
  [ -n "${BENCH_DIR:-}" ] || return 0
  local pid
  pid=$(cat "$BENCH_DIR/floor.pid" 2>/dev/null)
  rm -f "$BENCH_DIR/floor.pid"
  [ -n "$pid" ] && bench_end_process "$pid" 20
  return 0
}

# bench_subjects_start CARD: our service and the floor server, or the run fails loudly.
bench_subjects_start() {
  bench_ours_start "$1" || bench_fail "our subject did not start: $OURS_REASON"
  bench_floor_start || bench_fail "the floor subject did not start: $FLOOR_REASON"
}

# Subject arguments of tolvane-bench. Ratio columns follow this order: ours/floor, ours/p11kit,
# then ours/softhsm.
bench_subject_args() {
  BENCH_SUBJECTS=(--subject "ours=$OURS_LIB" --subject "floor=$FLOOR_LIB"
                  --subject "p11kit=$P11KIT_CLIENT_LIB,token=%card%"
                  --subject "softhsm=$SOFTHSM_LIB,token=%card%")
}

# Run as "bench-env.sh switch-card CARD" (tolvane-bench's --switch-card): the environment of the
# calling script (BENCH_DIR, BUILD_DIR, CARDS_DIR) is inherited.
if [ "${BASH_SOURCE[0]}" = "$0" ] && [ "${1:-}" = switch-card ]; then
  bench_ours_start "$2" || { bench_log "our subject with $2: $OURS_REASON"; exit 1; }
  bench_floor_start || { bench_log "the floor subject with $2: $FLOOR_REASON"; exit 1; }
fi
