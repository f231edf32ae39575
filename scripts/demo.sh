#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The whole flow, step by step, for a newcomer: installs what is needed, builds, makes test
# cards, starts TolvaneWizard with the simulated phone (it reads the QR code off the screen),
# pairs, then signs a sample document with pkcs11-tool through libtolvanepkcs11 and verifies
# the signature with openssl against the certificate read from the card.
#
#   scripts/demo.sh [options]
#     --ci            no person: run under a private Xvfb and click through the wizard by
#                     itself, saving screenshots (the default when there is no display or no
#                     terminal)
#     --interactive   a person clicks through the wizard on the current display
#     --real-phone    no simulated phone: pair a real phone running the Sarvinta app (the
#                     PIN of the real card is then asked by pkcs11-tool)
#     --demo-dir DIR  where the test cards, the sample, the logs and the screenshots go
#                     (default: BUILD_DIR/demo)
#     --no-install    skip scripts/install-deps.sh;  --no-build  skip scripts/build.sh
#   BUILD_DIR (default: build/) as for scripts/build.sh.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$here/build}
export BUILD_DIR

mode="" real_phone="" demo_dir="" install=1 build=1 in_xvfb=""
while [ $# -gt 0 ]; do
  case $1 in
    --ci) mode=ci ;;
    --interactive) mode=interactive ;;
    --real-phone) real_phone=1 ;;
    --demo-dir) demo_dir=${2:?--demo-dir needs a folder}; shift ;;
    --no-install) install="" ;;
    --no-build) build="" ;;
    --in-xvfb) in_xvfb=1 ;;  # internal: the second half of a CI run, under with-xvfb.sh
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
if [ -z "$mode" ]; then
  if [ -n "${DISPLAY:-}" ] && [ -t 0 ]; then mode=interactive; else mode=ci; fi
fi
if [ "$mode" = interactive ] && [ -z "${DISPLAY:-}" ]; then
  echo "demo: --interactive needs a display (DISPLAY is not set); try --ci" >&2
  exit 2
fi
if [ "$mode" = ci ] && [ -n "$real_phone" ]; then
  echo "demo: --real-phone needs a person with the phone at a display (--interactive)" >&2
  exit 2
fi
demo_dir=${demo_dir:-$BUILD_DIR/demo}

WIZARD=$BUILD_DIR/wizard/TolvaneWizard
PHONE_SIM=$BUILD_DIR/tools/phone-sim/tolvane-phone-sim
MODULE=$BUILD_DIR/pkcs11/libtolvanepkcs11.so
SERVICE_SOCKET=/tmp/ruvoWizard_service.socket
TEST_PIN=1234

step_number=${TOLVANE_DEMO_STEP:-0}
step() { step_number=$((step_number + 1)); printf '\n==> Step %d: %s\n' "$step_number" "$*"; }
note() { printf '    %s\n' "$*"; }
fail() { printf '\ndemo: FAILED: %s\n' "$*" >&2; exit 1; }

# --- first half: install, build, cards (then, without a display, again under Xvfb) --------

if [ -z "$in_xvfb" ]; then
  echo "Tolvane demo: the identity card's certificates, read through a phone, used by a PC application."
  note "mode: $mode$([ -n "$real_phone" ] && echo ', real phone' || echo ', simulated phone')"
  note "demo folder: $demo_dir"

  step "Install the Debian packages (scripts/install-deps.sh)"
  if [ -n "$install" ]; then "$here/scripts/install-deps.sh"; else note "skipped (--no-install)"; fi

  step "Build the wizard, the PKCS#11 module and the simulated phone (scripts/build.sh into $BUILD_DIR)"
  if [ -n "$build" ]; then "$here/scripts/build.sh"; else note "skipped (--no-build)"; fi
  for f in "$WIZARD" "$MODULE" "$PHONE_SIM"; do
    [ -e "$f" ] || fail "$f is missing: build first (scripts/build.sh)"
  done
  note "TolvaneWizard:      $WIZARD"
  note "libtolvanepkcs11:   $MODULE"

  mkdir -p "$demo_dir"
  demo_dir=$(cd "$demo_dir" && pwd)
  if [ -z "$real_phone" ]; then
    step "Make the test cards for the simulated phone (scripts/make-test-cards.sh)"
    "$here/scripts/make-test-cards.sh" "$demo_dir/cards" >/dev/null
    note "card: $demo_dir/cards/card2.profile (two certificates, PIN $TEST_PIN; test material only)"
  fi

  if [ "$mode" = ci ]; then
    note "no person at the screen: the rest runs on a private virtual display (Xvfb)"
    args=(--ci --in-xvfb --demo-dir "$demo_dir" --no-install --no-build)
    [ -n "$real_phone" ] && args+=(--real-phone)
    TOLVANE_DEMO_STEP=$step_number exec "$here/tests/support/with-xvfb.sh" bash "$0" "${args[@]}"
  fi
fi

# --- second half: the wizard, the pairing, the signature --------------------------------

run=$demo_dir/run
shots=$demo_dir/screenshots
rm -rf "$run" "$shots"
mkdir -p "$run" "$shots"
declare -a pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

alive() {  # a pid that ended but was not reaped is not alive
  [ -r "/proc/$1/stat" ] || return 1
  local state
  state=$(sed 's/^.*) //' "/proc/$1/stat" | cut -d' ' -f1)
  [ "$state" != Z ] && [ "$state" != X ]
}

service_up() {
  python3 -c 'import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])' "$SERVICE_SOCKET" 2>/dev/null
}

service_up && fail "a TolvaneWizard service already runs here ($SERVICE_SOCKET): close it first"

# The wizard keeps its settings in HOME: the demo uses a home of its own, so that the
# introduction pages are shown and the user's own settings are left alone.
export XAUTHORITY=${XAUTHORITY:-$HOME/.Xauthority}
# The wizard's own texts are Spanish; LANGUAGE=es gives the toolkit's buttons in Spanish too.
export HOME=$demo_dir/home LANG=${LANG:-C.UTF-8} LANGUAGE=es
[ "$LANG" = C ] || [ "$LANG" = POSIX ] && LANG=C.UTF-8
mkdir -p "$HOME"
rm -f "$HOME/tolvane.cfg"

step "Start TolvaneWizard"
"$WIZARD" >"$run/wizard.log" 2>&1 </dev/null &
wizard=$!
pids+=("$wizard")
note "pid $wizard; it shows an introduction, then asks how to reach the phone"

if [ -z "$real_phone" ]; then
  step "Start the simulated phone: it watches the screen for the pairing QR code"
  "$PHONE_SIM" --qr-from-screen --card "$demo_dir/cards/card2.profile" \
    --transcript "$run/phone-transcript.jsonl" --timeout 900 >"$run/phone.log" 2>&1 </dev/null &
  phone=$!
  pids+=("$phone")
  note "pid $phone; once it decodes the code it connects to the wizard over WiFi (here: this machine)"
fi

step "Pair the PC with the phone"
if [ "$mode" = ci ]; then
  note "the robot clicks: Siguiente, WiFi, Siguiente, Siguiente; screenshots in $shots"
  TOLVANE_SOURCE_DIR=$here TOLVANE_BUILD_DIR=$BUILD_DIR \
    /usr/bin/python3 "$here/tests/system/apps/demo_driver.py" --pid "$wizard" --shots "$shots" \
    --close-file "$run/close" --timeout 600 &
  driver=$!
  pids+=("$driver")
  pair_wait=150
else
  note "In the wizard window: read the pages and press 'Siguiente', choose 'WiFi', press"
  note "'Siguiente' until the QR code shows."
  if [ -n "$real_phone" ]; then
    note "Then scan the QR code with the Sarvinta app and hold the card to the phone."
  else
    note "The simulated phone then reads the code from the screen and pairs by itself."
  fi
  pair_wait=900
fi
deadline=$((SECONDS + pair_wait))
until service_up; do
  alive "$wizard" || fail "the wizard ended before pairing (log: $run/wizard.log)"
  [ "$mode" = ci ] && ! alive "$driver" && fail "the robot could not pair (see above)"
  [ $SECONDS -lt $deadline ] || fail "no pairing within $pair_wait s"
  sleep 0.5
done
note "paired; the certificates were read, and the wizard now serves the module"

step "Look at the token through the PKCS#11 module (pkcs11-tool --list-slots, --list-objects)"
timeout 60 pkcs11-tool --module "$MODULE" --list-slots 2>&1 | sed 's/^/    /' || fail "pkcs11-tool sees no slot"
timeout 60 pkcs11-tool --module "$MODULE" --list-objects --type cert 2>&1 | sed 's/^/    /' \
  || fail "pkcs11-tool cannot list the certificates"

step "Sign a sample document with the card's signature key (pkcs11-tool --sign, mechanism RSA-PKCS)"
sample=$demo_dir/sample.txt
printf 'Solicitud de ejemplo firmada con la tarjeta (%s).\n' "$(date -u '+%Y-%m-%d %H:%M:%S UTC')" >"$sample"
# CKM_RSA_PKCS signs what it is given: the DER DigestInfo of the SHA-256 hash.
{ printf '\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20'
  openssl dgst -sha256 -binary "$sample"; } >"$run/digestinfo.bin"
note "document: $sample"
if [ -n "$real_phone" ]; then
  pin_args=()
  note "pkcs11-tool asks for the card's PIN; the wizard then asks you to confirm the signature"
else
  pin_args=(--pin "$TEST_PIN")
  note "PIN $TEST_PIN (the test card's); the wizard asks to confirm the signature:"
  [ "$mode" = ci ] && note "the robot answers 'Aceptar'" || note "press 'Aceptar' in its dialog"
fi
sign_wait=$([ "$mode" = ci ] && echo 120 || echo 600)
# pkcs11-tool picks the signing key by --id (it ignores --label there); the module's key ids
# are the certificate names.
key_id=$(printf CertFirmaDigital | od -An -tx1 | tr -d ' \n')
timeout "$sign_wait" pkcs11-tool --module "$MODULE" --login "${pin_args[@]}" --sign --mechanism RSA-PKCS \
  --id "$key_id" --input-file "$run/digestinfo.bin" --output-file "$demo_dir/sample.sig" \
  || fail "pkcs11-tool could not sign"
note "signature: $demo_dir/sample.sig ($(stat -c %s "$demo_dir/sample.sig") bytes)"

step "Verify the signature with openssl against the certificate read from the card"
timeout 60 pkcs11-tool --module "$MODULE" --read-object --type cert --id "$key_id" \
  --output-file "$run/CertFirmaDigital.der" >/dev/null 2>&1 || fail "could not read the certificate"
openssl x509 -inform DER -in "$run/CertFirmaDigital.der" -noout -subject -nameopt utf8,sep_comma_plus_space \
  | sed 's/^/    certificate /'
openssl x509 -inform DER -in "$run/CertFirmaDigital.der" -pubkey -noout >"$run/CertFirmaDigital.pub.pem"
openssl dgst -sha256 -verify "$run/CertFirmaDigital.pub.pem" -signature "$demo_dir/sample.sig" "$sample" \
  | sed 's/^/    openssl: /' || fail "the signature does not verify"
echo "    The signature verifies: the document was signed by the card."

step "Leave the wizard (this ends the service and the link to the phone)"
if [ "$mode" = ci ]; then
  touch "$run/close"
  wait "$driver" || fail "the robot could not close the wizard"
else
  note "press 'Cerrar' in the wizard and confirm"
fi
end_wait=$([ "$mode" = ci ] && echo 30 || echo 900)
deadline=$((SECONDS + end_wait))
while alive "$wizard"; do
  [ $SECONDS -lt $deadline ] || fail "the wizard did not end"
  sleep 0.3
done
wait "$wizard" || fail "the wizard ended with status $? (log: $run/wizard.log)"
if [ -z "$real_phone" ]; then
  deadline=$((SECONDS + 30))
  while alive "$phone" && [ $SECONDS -lt $deadline ]; do sleep 0.3; done
  alive "$phone" && fail "the simulated phone did not see the link end"
  wait "$phone" || fail "the simulated phone ended with status $? (log: $run/phone.log)"
fi
pids=()

printf '\nDemo finished: paired, signed and verified.\n'
note "logs: $run"
[ "$mode" = ci ] && note "screenshots: $shots"
exit 0
