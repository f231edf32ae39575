#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Whole-application figures through the three subjects (SoftHSM2 loaded directly, SoftHSM2
# through p11-kit's remoting, our module with the service and the simulated phone):
#   pkcs11-tool -L, pkcs11-tool -O, pkcs11-tool --sign, certutil -L -h all, and a TLS 1.2
#   client-authentication handshake by NSS's tstclnt against openssl s_server -Verify 1.
# Paired runs: every round runs each application once per subject (in a rotating order), so
# that drift of the machine hits all subjects alike. Prints medians [p10 - p90] of the wall time
# and the ratios ours/p11kit and ours/softhsm.
#   scripts/bench-apps.sh [ROUNDS]      (default 15, plus one warm-up round)
set -uo pipefail
# shellcheck source=bench-env.sh
. "$(dirname "$0")/bench-env.sh"
bench_isolate "$0" "$@"
ROUNDS=${1:-15}
bench_init

bench_ours_start card2 || bench_fail "our subject did not start: $OURS_REASON"
SUBJECTS=(ours p11kit softhsm)

subject_lib() {
  case $1 in
    ours) echo "$OURS_LIB" ;;
    softhsm) echo "$SOFTHSM_LIB" ;;
    p11kit) echo "$P11KIT_CLIENT_LIB" ;;
  esac
}
# pkcs11-tool's token choice: the card2 token of SoftHSM2 (both ways); ours has one slot.
subject_token_args() { [ "$1" = ours ] || echo "--token-label card2"; }

printf '%s' "$BENCH_PIN" >"$BENCH_DIR/pin.txt"
printf 'GET / HTTP/1.0\r\n\r\n' >"$BENCH_DIR/request.txt"
# The 51-byte SHA-256 DigestInfo a TLS 1.2 client signs.
{ printf '\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20'
  printf '\xab%.0s' $(seq 32); } >"$BENCH_DIR/digestinfo.bin"

# NSS databases, one per subject, with the subject's module registered.
setup_nss() {
  local s=$1 db=$BENCH_DIR/nss-$1
  mkdir -p "$db"
  certutil -N -d "sql:$db" --empty-password >/dev/null 2>&1
  modutil -dbdir "sql:$db" -add "bench-$s" -libfile "$(subject_lib "$s")" -force >/dev/null 2>&1 \
    || { bench_log "modutil failed for $s"; return 1; }
  # The nickname of the authentication certificate as NSS names it ("TOKEN:LABEL").
  local nick
  nick=$(timeout 120 certutil -L -h all -d "sql:$db" -f "$BENCH_DIR/pin.txt" 2>/dev/null \
         | grep -v '^card3:' | grep 'CertAutenticacion' | sed 's/[[:space:]]\+[A-Za-z,]*,[A-Za-z,]*,[A-Za-z]*[[:space:]]*$//' | head -1)
  [ -n "$nick" ] || { bench_log "no authentication certificate through NSS for $s"; return 1; }
  echo "$nick" >"$db/nickname"
}

# The TLS server: a throw-away server certificate; clients must present one from the test CA.
start_tls_server() {
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$BENCH_DIR/server.key" -out "$BENCH_DIR/server.pem" \
    -subj "/CN=localhost" -days 2 >/dev/null 2>&1
  TLS_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  openssl s_server -tls1_2 -Verify 1 -CAfile "$CARDS_DIR/ca.pem" -cert "$BENCH_DIR/server.pem" \
    -key "$BENCH_DIR/server.key" -accept "127.0.0.1:$TLS_PORT" -www -quiet \
    >"$BENCH_DIR/s_server.log" 2>&1 </dev/null &
  BENCH_PIDS+=($!)
  local i
  for i in $(seq 1 50); do
    python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1",int(sys.argv[1])),1)' "$TLS_PORT" 2>/dev/null && return 0
    sleep 0.1
  done
  bench_log "openssl s_server did not start"
  return 1
}

# One run of application $1 through subject $2. Each is bounded (a hung module must not hang
# the benchmark); `timeout` adds the same small start-up cost to every subject.
run_app() {
  local app=$1 s=$2 lib db=$BENCH_DIR/nss-$2
  lib=$(subject_lib "$s")
  case $app in
    "pkcs11-tool -L") timeout 120 pkcs11-tool --module "$lib" -L ;;
    "pkcs11-tool -O") timeout 120 pkcs11-tool --module "$lib" $(subject_token_args "$s") -O ;;
    "pkcs11-tool --sign") timeout 120 pkcs11-tool --module "$lib" $(subject_token_args "$s") --login --pin "$BENCH_PIN" \
        --sign -m RSA-PKCS --label CertAutenticacion -i "$BENCH_DIR/digestinfo.bin" -o "$BENCH_DIR/sig-$s.bin" ;;
    "certutil -L -h all") timeout 120 certutil -L -h all -d "sql:$db" -f "$BENCH_DIR/pin.txt" ;;
    "NSS TLS 1.2 client auth")
      # The request from a file (-A): with a request on a pipe tstclnt spins after the reply.
      timeout 120 tstclnt -h 127.0.0.1 -p "$TLS_PORT" -d "sql:$db" -V tls1.2:tls1.2 -o -A "$BENCH_DIR/request.txt" \
        -n "$(cat "$db/nickname")" -W "$BENCH_DIR/pin.txt" ;;
  esac
}

APPS=("pkcs11-tool -L" "pkcs11-tool -O" "pkcs11-tool --sign" "certutil -L -h all")
declare -A NSS_OK=()
for s in "${SUBJECTS[@]}"; do setup_nss "$s" && NSS_OK[$s]=1; done
start_tls_server && APPS+=("NSS TLS 1.2 client auth")

# A run fails when the application fails, and, for the handshake, when s_server's page did not
# come back with the protocol and the client certificate it received.
declare -A TIMES=() FAILED=()
check_run() {
  local app=$1 status=$2 log=$3
  [ "$status" -eq 0 ] || return 1
  case $app in
    "NSS TLS 1.2 client auth") grep -q 'TLSv1.2' "$log" && grep -q 'BEGIN CERTIFICATE' "$log" ;;
    "pkcs11-tool --sign") [ -s "$BENCH_DIR/sig-$s.bin" ] ;;
  esac
}

for round in $(seq 0 "$ROUNDS"); do
  bench_log "round $round of $ROUNDS"
  for app in "${APPS[@]}"; do
    n=${#SUBJECTS[@]}
    for k in $(seq 0 $((n - 1))); do
      s=${SUBJECTS[$(((k + round) % n))]}
      key="$app|$s"
      [ -n "${FAILED[$key]:-}" ] && continue
      case $app in certutil*|NSS*) [ -n "${NSS_OK[$s]:-}" ] || { FAILED[$key]="no NSS set-up"; continue; } ;; esac
      log=$BENCH_DIR/run.log
      rm -f "$BENCH_DIR/sig-$s.bin"
      t0=$EPOCHREALTIME
      run_app "$app" "$s" >"$log" 2>&1 </dev/null
      status=$?
      t1=$EPOCHREALTIME
      if ! check_run "$app" "$status" "$log"; then
        FAILED[$key]="exit $status: $(grep -v '^\s*$' "$log" | tail -1 | cut -c1-60)"
        bench_log "$app through $s failed: ${FAILED[$key]}"
        continue
      fi
      [ "$round" -eq 0 ] && continue   # warm-up
      TIMES[$key]+="$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) * 1000 }') "
    done
  done
done

# quantiles "LIST OF MS": prints "median p10 p90"
quantiles() {
  tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '
    { v[NR] = $1 }
    function q(p,   pos, lo, hi) { pos = p * (NR - 1) + 1; lo = int(pos); hi = (lo < NR) ? lo + 1 : lo;
                                  return v[lo] + (v[hi] - v[lo]) * (pos - lo) }
    END { if (NR) printf "%.1f %.1f %.1f", q(0.5), q(0.1), q(0.9) }'
}

echo "Machine: nproc $(nproc), $(grep -m1 'model name' /proc/cpuinfo | sed 's/^[^:]*: //'), Linux $(uname -r), $(date '+%Y-%m-%d %H:%M')"
echo "Rounds: $ROUNDS (after one warm-up round); wall time of the whole program in ms"
echo
header="| application |"; rule="|---|"
for s in "${SUBJECTS[@]}"; do header+=" $s median [p10 – p90] |"; rule+="---|"; done
has_ours=""; [ "${SUBJECTS[0]}" = ours ] && has_ours=1
if [ -n "$has_ours" ]; then header+=" ours/p11kit | ours/softhsm |"; rule+="---|---|"; fi
echo "$header"; echo "$rule"
for app in "${APPS[@]}"; do
  line="| $app |"
  declare -A MED=()
  for s in "${SUBJECTS[@]}"; do
    key="$app|$s"
    if [ -n "${FAILED[$key]:-}" ]; then line+=" — (${FAILED[$key]//|//}) |"; continue; fi
    read -r med p10 p90 <<<"$(quantiles "${TIMES[$key]:-}")"
    MED[$s]=$med
    line+=" $med ms [$p10 – $p90] |"
  done
  if [ -n "$has_ours" ]; then
    for other in p11kit softhsm; do
      if [ -n "${MED[ours]:-}" ] && [ -n "${MED[$other]:-}" ]; then
        line+=" $(awk -v a="${MED[ours]}" -v b="${MED[$other]}" 'BEGIN { printf "%.2f", a / b }') |"
      else
        line+=" — |"
      fi
    done
  fi
  unset MED
  echo "$line"
done
