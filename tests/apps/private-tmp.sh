#!/usr/bin/env bash
# Runs a command with a /tmp of its own (a fresh tmpfs in a private mount namespace) when the
# system allows it (CAP_SYS_ADMIN, as root on the build machines), so that the service's
# fixed rendezvous socket in /tmp is shared with nothing else on the machine. Otherwise the
# command runs as it is, and the CTest lock "service_socket" keeps this project's tests
# apart. Start Xvfb inside (with-xvfb.sh after this), not before: its lock files and the
# D-Bus session's runtime folder live in /tmp too.
#   private-tmp.sh COMMAND [ARGS...]
set -u
if [ -z "${TOLVANE_PRIVATE_TMP:-}" ] && unshare -m --propagation private true 2>/dev/null; then
  exec env TOLVANE_PRIVATE_TMP=1 unshare -m --propagation private \
    sh -c 'mount -t tmpfs -o mode=1777 tmpfs /tmp 2>/dev/null; exec "$@"' private-tmp "$@"
fi
exec "$@"
