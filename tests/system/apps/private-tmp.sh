#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs a command with a /tmp of its own (a fresh tmpfs in a private mount namespace) when the
# system allows it (CAP_SYS_ADMIN, as root on the build machines), so that the service's
# fixed rendezvous socket in /tmp is shared with nothing else on the machine. Otherwise the
# command runs as it is, and the CTest lock "service_socket" keeps this project's tests
# apart. Start Xvfb inside (with-xvfb.sh after this), not before: its lock files and the
# D-Bus session's runtime folder live in /tmp too.
# A checkout or build folder under /tmp (this script's tree, TOLVANE_SOURCE_DIR,
# TOLVANE_BUILD_DIR, the working folder) stays reachable: the folder right below /tmp that
# holds it is mounted back into the new /tmp, through a handle opened before it was covered.
#   private-tmp.sh COMMAND [ARGS...]
set -u
if [ -z "${TOLVANE_PRIVATE_TMP:-}" ] && unshare -m --propagation private true 2>/dev/null; then
  here=$(cd "$(dirname "$0")/../../.." && pwd -P)
  exec env TOLVANE_PRIVATE_TMP=1 unshare -m --propagation private bash -c '
    keep=()
    for path in "$0" "${TOLVANE_SOURCE_DIR:-}" "${TOLVANE_BUILD_DIR:-}" "$PWD"; do
      real=$(realpath -e -- "$path" 2>/dev/null) || continue
      case "$real" in /tmp/?*) ;; *) continue ;; esac
      rest=${real#/tmp/}
      folder=/tmp/${rest%%/*}
      case " ${keep[*]:-} " in *" $folder "*) continue ;; esac
      keep+=("$folder")
    done
    handles=()
    for folder in "${keep[@]}"; do exec {fd}<"$folder"; handles+=("$fd"); done
    mount -t tmpfs -o mode=1777 tmpfs /tmp 2>/dev/null || exec "$@"
    for i in "${!keep[@]}"; do
      mkdir -p "${keep[$i]}" &&
        mount --no-canonicalize --bind "/proc/self/fd/${handles[$i]}" "${keep[$i]}" ||
        { echo "private-tmp.sh: cannot keep ${keep[$i]} reachable" >&2; exit 1; }
    done
    for fd in "${handles[@]}"; do exec {fd}<&-; done
    cd "$PWD" 2>/dev/null
    exec "$@"' "$here" "$@"
fi
exec "$@"
