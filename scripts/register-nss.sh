#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Registers libtolvanepkcs11 as the security device "Tolvane" in every Firefox profile of the
# user and in the shared NSS database that Chromium uses (~/.pki/nssdb), with modutil.
# With --remove it takes the module out of the same databases (unregister-nss.sh does that).
# Running it again changes nothing; a database that holds the module under another path is
# updated to the new one. Installed as tolvane-register-nss.
set -uo pipefail

readonly MODULE_NAME="Tolvane"
readonly LIBRARY_NAME="libtolvanepkcs11.so"
me=${TOLVANE_SCRIPT_NAME:-${0##*/}}
here=$(cd "$(dirname "$(readlink -f "$0")")" && pwd)

usage() {
  cat <<EOF
Usage: $me [--module PATH] [--remove]

Adds the PKCS#11 module $LIBRARY_NAME as the security device "$MODULE_NAME" to
  - every Firefox profile in ~/.mozilla/firefox (those of profiles.ini and *.default*), and
  - the shared NSS database ~/.pki/nssdb used by Chromium (created when missing).
Close Firefox first: a profile that Firefox has open is skipped.

  --module PATH   the module to register (default: the installed $LIBRARY_NAME)
  --remove        take the module out of the same databases instead
  -h, --help      this text

Exit status: 0 when every database is done, 1 when one was skipped or failed.
EOF
}

say() { printf '%s\n' "$*"; }
warn() { printf '%s: %s\n' "$me" "$*" >&2; }

# The installed module: below this script's own prefix first, then the usual system places
# (Debian's multiarch folders, the lib64 of Fedora and openSUSE, plain lib).
find_module() {
  local prefix candidate
  for prefix in "$here/.." /usr /usr/local; do
    for candidate in "$prefix"/lib/*/pkcs11/"$LIBRARY_NAME" "$prefix"/lib64/pkcs11/"$LIBRARY_NAME" \
        "$prefix"/lib/pkcs11/"$LIBRARY_NAME"; do
      if [ -f "$candidate" ]; then
        realpath -m -s "$candidate"
        return 0
      fi
    done
  done
  return 1
}

# Firefox profile folders: the ones profiles.ini lists, and any *.default* folder beside it.
firefox_profiles() {
  local root="$HOME/.mozilla/firefox" relative path
  if [ -f "$root/profiles.ini" ]; then
    while IFS=$'\t' read -r relative path; do
      [ -n "$path" ] || continue
      if [ "$relative" = "0" ]; then say "$path"; else say "$root/$path"; fi
    done < <(tr -d '\r' <"$root/profiles.ini" | awk '
      function flush() { if (inprofile && path != "") print relative "\t" path }
      /^\[/ { flush(); inprofile = ($0 ~ /^\[Profile[0-9]+\]$/); path = ""; relative = "1"; next }
      inprofile && /^Path=/ { path = substr($0, 6) }
      inprofile && /^IsRelative=/ { relative = substr($0, 12) }
      END { flush() }')
  fi
  for path in "$root"/*.default*; do
    [ -d "$path" ] && say "$path"
  done
}

# Firefox keeps a "lock" symlink (host:+pid) in a profile it has open; a stale one, left by a
# crash, names a process that no longer exists.
profile_in_use() {
  local target pid
  [ -L "$1/lock" ] || return 1
  target=$(readlink "$1/lock")
  pid=${target##*+}
  [[ $pid =~ ^[0-9]+$ ]] || return 0
  [ -d "/proc/$pid" ]
}

# The library path under which the database holds our module, empty when it holds none.
# -rawlist reads the module list without loading any module.
registered_library() {
  modutil -dbdir "sql:$1" -rawlist 2>/dev/null | awk -v name="$MODULE_NAME" '
    {
      if (index($0, "name=\"" name "\"") == 0 && index($0, "name=" name " ") == 0) next
      if (match($0, /library="[^"]*"/)) { print substr($0, RSTART + 9, RLENGTH - 10); exit }
      if (match($0, /library=[^ ]*/)) { print substr($0, RSTART + 8, RLENGTH - 8); exit }
    }'
}

run_modutil() {
  local output
  if ! output=$(modutil -force "$@" 2>&1); then
    printf '%s\n' "$output" | sed 's/^/    /' >&2
    return 1
  fi
}

create_db() {
  (umask 077 && mkdir -p "$1") && certutil -N -d "sql:$1" --empty-password >/dev/null 2>&1
}

# One database: register or remove, and say what happened. $1 label, $2 folder.
# Returns 1 when the database was not brought to the wanted state.
apply() {
  local label="$1" db="$2" current
  if [ ! -f "$db/cert9.db" ]; then
    if [ -f "$db/cert8.db" ]; then
      if [ "$action" = remove ]; then say "$label $db: not registered"; return 0; fi
      warn "$label $db has an old-format certificate database; open it once with Firefox or Chromium so that it is upgraded, then run this again. Skipped."
      return 1
    fi
    if [ "$action" = remove ]; then say "$label $db: not registered"; return 0; fi
    if ! create_db "$db"; then warn "$label $db: could not create an NSS database there"; return 1; fi
    say "$label $db: created a new NSS database"
  fi
  current=$(registered_library "$db")
  if [ "$action" = remove ]; then
    if [ -z "$current" ]; then say "$label $db: not registered"; return 0; fi
    if ! run_modutil -dbdir "sql:$db" -delete "$MODULE_NAME"; then
      warn "$label $db: modutil could not remove \"$MODULE_NAME\""; return 1
    fi
    say "$label $db: removed \"$MODULE_NAME\""
    return 0
  fi
  if [ "$current" = "$module" ]; then say "$label $db: already registered"; return 0; fi
  if [ -n "$current" ] && ! run_modutil -dbdir "sql:$db" -delete "$MODULE_NAME"; then
    warn "$label $db: modutil could not replace \"$MODULE_NAME\" ($current)"; return 1
  fi
  if ! run_modutil -dbdir "sql:$db" -add "$MODULE_NAME" -libfile "$module"; then
    warn "$label $db: modutil could not add $module"; return 1
  fi
  if [ -n "$current" ]; then
    say "$label $db: updated \"$MODULE_NAME\" from $current to $module"
  else
    say "$label $db: registered \"$MODULE_NAME\" ($module)"
  fi
}

action=register
module=""
while [ $# -gt 0 ]; do
  case "$1" in
    --module) [ $# -ge 2 ] || { usage >&2; exit 2; }; module=$2; shift 2 ;;
    --module=*) module=${1#--module=}; shift ;;
    --remove) action=remove; shift ;;
    -h|--help) usage; exit 0 ;;
    *) warn "unknown argument: $1"; usage >&2; exit 2 ;;
  esac
done

if [ -z "${HOME:-}" ] || [ ! -d "$HOME" ]; then warn "HOME is not set to a folder"; exit 1; fi
# Files that root made in a user's profile would lock that user's Firefox out of them.
if [ "$(id -u)" -eq 0 ] && [ "$(stat -c %u "$HOME")" -ne 0 ]; then
  warn "run this as the user who owns $HOME, not as root (for example without sudo)"
  exit 1
fi
for tool in modutil certutil; do
  command -v "$tool" >/dev/null || { warn "$tool not found: install the package libnss3-tools"; exit 1; }
done
if [ "$action" = register ]; then
  if [ -z "$module" ] && ! module=$(find_module); then
    warn "cannot find the installed $LIBRARY_NAME; install Tolvane or give --module PATH"
    exit 1
  fi
  if [ ! -f "$module" ]; then warn "no module at $module"; exit 1; fi
  # Keep the name given (the .so link), only make it absolute.
  module=$(realpath -m -s "$module")
fi

status=0
declare -A seen=()
while IFS= read -r profile; do
  real=$(readlink -m "$profile")
  [ -z "${seen[$real]:-}" ] || continue
  seen[$real]=1
  if [ ! -d "$real" ]; then
    say "Firefox profile $real: listed in profiles.ini but missing; nothing to do"
    continue
  fi
  if profile_in_use "$real"; then
    warn "Firefox profile $real is open in Firefox; close Firefox and run this again. Skipped."
    status=1
    continue
  fi
  apply "Firefox profile" "$real" || status=1
done < <(firefox_profiles)
[ ${#seen[@]} -gt 0 ] || say "No Firefox profile found in $HOME/.mozilla/firefox"

nssdb="$HOME/.pki/nssdb"
if [ "$action" = remove ] && [ ! -d "$nssdb" ]; then
  say "Shared NSS database $nssdb: not there; nothing to do"
else
  apply "Shared NSS database" "$nssdb" || status=1
fi

if [ $status -eq 0 ]; then
  say "Done. Restart Chromium if it is running."
else
  warn "some databases were not changed (see above)"
fi
exit $status
