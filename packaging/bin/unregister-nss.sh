#!/bin/bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Takes the security device "Tolvane" out of every Firefox and Thunderbird profile of the user and out of the
# shared NSS database ~/.pki/nssdb again; running it twice changes nothing. The work is done by
# register-nss.sh --remove, which sits next to this script (installed: tolvane-register-nss).
set -euo pipefail
here=$(cd "$(dirname "$(readlink -f "$0")")" && pwd)
case "${1:-}" in
  -h|--help)
    echo "Usage: ${0##*/}"
    echo "Removes the security device \"Tolvane\" from the Firefox and Thunderbird profiles (in"
    echo "every place tolvane-register-nss looks) and from ~/.pki/nssdb. Close Firefox first: a"
    echo "profile that Firefox has open is skipped."
    exit 0 ;;
  "") ;;
  *) echo "${0##*/}: unknown argument: $1" >&2; exit 2 ;;
esac
for worker in "$here/register-nss.sh" "$here/tolvane-register-nss"; do
  if [ -x "$worker" ]; then
    TOLVANE_SCRIPT_NAME=${0##*/} exec "$worker" --remove
  fi
done
echo "${0##*/}: register-nss.sh is missing next to this script" >&2
exit 1
