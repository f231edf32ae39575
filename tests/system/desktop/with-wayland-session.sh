#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs a command where a headless gnome-shell can serve as a Wayland compositor outside a
# login session: a private mount namespace in which /run/systemd is hidden (so that it does
# not look for logind), a private XDG_RUNTIME_DIR, and a private D-Bus session bus. The
# command starts the compositor itself (tests/system/desktop/desktops.py). Needs root (or
# CAP_SYS_ADMIN) for the mount namespace; without it the command is skipped (status 77).
# Usage: with-wayland-session.sh COMMAND [ARGS...]
set -u
if [ -z "${TOLVANE_WAYLAND_NS:-}" ]; then
  if ! unshare -m --propagation private true 2>/dev/null; then
    echo "SKIP: no private mount namespace here (needs root)"
    exit 77
  fi
  exec env TOLVANE_WAYLAND_NS=1 unshare -m --propagation private "$0" "$@"
fi
if [ -d /run/systemd ]; then
  mount -t tmpfs -o mode=755 tmpfs /run/systemd || { echo "cannot hide /run/systemd" >&2; exit 1; }
fi
runtime=$(mktemp -d /tmp/tolvane-wl.XXXXXX)
chmod 700 "$runtime"
trap 'rm -rf "$runtime"' EXIT
export XDG_RUNTIME_DIR="$runtime"
unset DISPLAY WAYLAND_DISPLAY NO_AT_BRIDGE GTK_MODULES
dbus-run-session -- "$@"
