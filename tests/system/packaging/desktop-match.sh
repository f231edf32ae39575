#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The running wizard against its desktop entry, as a desktop matches them: the application id
# that it registers on the session bus and puts on its window (_GTK_APPLICATION_ID on X11,
# the same id GTK gives the Wayland compositor) is the entry's name, and its X11 window class
# is the entry's StartupWMClass. Runs inside with-xvfb.sh (display and session bus).
# Usage: desktop-match.sh WIZARD DESKTOP_ENTRY
set -uo pipefail
wizard=${1:?usage: desktop-match.sh WIZARD DESKTOP_ENTRY}
entry=${2:?usage: desktop-match.sh WIZARD DESKTOP_ENTRY}
. "$(dirname "$0")/testlib.sh"

entry_id=$(basename "$entry" .desktop)
wmclass=$(sed -n 's/^StartupWMClass=//p' "$entry" | head -n 1)

home=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; fi
  rm -rf "$home"
}
trap cleanup EXIT
HOME=$home "$wizard" >"$home/wizard.log" 2>&1 &
pid=$!

# The wizard's window, once it is mapped (at most 30 s).
window=""
for _ in $(seq 1 300); do
  window=$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | head -n 1)
  [ -n "$window" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$window" ]; then
  cat "$home/wizard.log" >&2
  fail "the wizard shows a window"
  finish
fi

property() { xprop -id "$window" "$1" | sed -n 's/^[^=]*= //p'; }
echo "WM_CLASS: $(property WM_CLASS); _GTK_APPLICATION_ID: $(property _GTK_APPLICATION_ID)"
check "the window's application id is the entry's name ($entry_id)" \
  test "$(property _GTK_APPLICATION_ID)" = "\"$entry_id\""
# WM_CLASS is "instance", "class"; desktops match StartupWMClass against the class.
check "the window's X11 class is the entry's StartupWMClass ($wmclass)" \
  test "$(property WM_CLASS | sed 's/^"[^"]*", //')" = "\"$wmclass\""
owns_name() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$entry_id" | grep -q 'boolean true'
}
check "the wizard owns the bus name $entry_id" owns_name
finish
