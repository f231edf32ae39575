#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs a command under a private Xvfb display and a private D-Bus session bus, as GTK
# tests need: Xvfb first (-displayfd picks a free display), then the session bus inside it.
# Usage: with-xvfb.sh COMMAND [ARGS...]   (also used as the emulator of display tests)
set -u
if [ -n "${TOLVANE_HAVE_XVFB:-}" ]; then exec "$@"; fi
runtime=$(mktemp -d /tmp/tolvane-xdg.XXXXXX)
chmod 700 "$runtime"
fifo="$runtime/displayfd"
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$fifo" 2>"$runtime/xvfb.log" &
xvfb=$!
read -r -t 20 display <"$fifo" || { echo "with-xvfb: Xvfb did not start" >&2; cat "$runtime/xvfb.log" >&2; kill $xvfb 2>/dev/null; exit 1; }
cleanup() { kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null; rm -rf "$runtime"; }
trap cleanup EXIT
export DISPLAY=":$display" XDG_RUNTIME_DIR="$runtime" GDK_BACKEND=x11 TOLVANE_HAVE_XVFB=1
unset NO_AT_BRIDGE GTK_MODULES
dbus-run-session -- "$@"
