#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The running wizard against its desktop entry on Wayland, under a headless mutter (the
# compositor of GNOME): GNOME finds the entry of a window by the application id GTK hands it
# (gtk_shell1.set_dbus_properties), which must be the entry's name, or by the window's
# xdg-shell app_id matched against StartupWMClass. Both are read from the wizard's own
# protocol log (WAYLAND_DEBUG). Usage: desktop-match-wayland.sh WIZARD DESKTOP_ENTRY
set -uo pipefail
wizard=${1:?usage: desktop-match-wayland.sh WIZARD DESKTOP_ENTRY}
entry=${2:?usage: desktop-match-wayland.sh WIZARD DESKTOP_ENTRY}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/testlib.sh"

if [ -z "${TOLVANE_IN_SESSION:-}" ]; then
  runtime=$(mktemp -d /tmp/tolvane-wl.XXXXXX)
  chmod 700 "$runtime"
  trap 'rm -rf "$runtime"' EXIT
  XDG_RUNTIME_DIR=$runtime TOLVANE_IN_SESSION=1 dbus-run-session -- "$0" "$@"
  exit $?
fi

entry_id=$(basename "$entry" .desktop)
wmclass=$(sed -n 's/^StartupWMClass=//p' "$entry" | head -n 1)
display=tolvane-wayland
log="$XDG_RUNTIME_DIR/wizard.log"
home="$XDG_RUNTIME_DIR/home"
mkdir -p "$home"
compositor="" pid=""
cleanup() {
  local p
  for p in $pid $compositor; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
}
trap cleanup EXIT

mutter --headless --wayland --no-x11 --wayland-display "$display" --virtual-monitor 1024x768 \
  >"$XDG_RUNTIME_DIR/mutter.log" 2>&1 &
compositor=$!
for _ in $(seq 1 200); do [ -S "$XDG_RUNTIME_DIR/$display" ] && break; sleep 0.1; done
if [ ! -S "$XDG_RUNTIME_DIR/$display" ]; then
  cat "$XDG_RUNTIME_DIR/mutter.log" >&2
  fail "mutter starts a Wayland display"
  finish
fi

HOME=$home GDK_BACKEND=wayland WAYLAND_DISPLAY=$display WAYLAND_DEBUG=client "$wizard" >"$log" 2>&1 &
pid=$!
# Both requests go out when the window is first mapped (at most 30 s).
for _ in $(seq 1 300); do
  grep -q 'xdg_toplevel@[0-9]*\.set_app_id(' "$log" && grep -q 'set_dbus_properties(' "$log" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
app_id=$(sed -n 's/.*xdg_toplevel@[0-9]*\.set_app_id("\([^"]*\)").*/\1/p' "$log" | head -n 1)
gtk_id=$(sed -n 's/.*gtk_surface1@[0-9]*\.set_dbus_properties("\([^"]*\)".*/\1/p' "$log" | head -n 1)
echo "xdg-shell app_id: ${app_id:-none}; GTK application id: ${gtk_id:-none}"
if [ -z "$app_id" ] && [ -z "$gtk_id" ]; then grep -v '^\[' "$log" | tail -n 20 >&2; fi
check "the application id GTK gives GNOME is the entry's name ($entry_id)" test "$gtk_id" = "$entry_id"
check "the window's app_id is the entry's StartupWMClass ($wmclass)" test "$app_id" = "$wmclass"
finish
