#!/bin/bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Registers libtolvanepkcs11 as the security device "Tolvane" in the user's Firefox and
# Thunderbird profiles (every place those programs keep them: XDG, legacy, snap, flatpak,
# as their profiles.ini and installs.ini list them) and in the shared NSS database that
# Chromium uses (~/.pki/nssdb), with modutil. A database that already loads p11-kit's proxy
# gets the module through p11-kit and is left without a second entry.
# With --remove it takes the module out of the same databases (unregister-nss.sh does that).
# With --auto it is the login entry's and the wizard's quiet run. Running it again changes
# nothing; a database that holds the module under another path is updated to the new one.
# Installed as tolvane-register-nss.
set -uo pipefail

readonly MODULE_NAME="Tolvane"
readonly LIBRARY_NAME="libtolvanepkcs11.so"
me=${TOLVANE_SCRIPT_NAME:-${0##*/}}
here=$(cd "$(dirname "$(readlink -f "$0")")" && pwd)
config_home=${XDG_CONFIG_HOME:-${HOME:-}/.config}
opt_out_file="$config_home/tolvane/no-auto-register"

usage() {
  cat <<EOF
Usage: $me [--module PATH] [--remove | --auto | --disable-auto | --enable-auto]

Adds the PKCS#11 module $LIBRARY_NAME as the security device "$MODULE_NAME" to
  - every Firefox profile (~/.config/mozilla/firefox, ~/.mozilla/firefox, the snap and the
    flatpak folders: those that profiles.ini and installs.ini name, and *.default*),
  - every Thunderbird profile (~/.thunderbird, ~/.config/thunderbird, snap, flatpak), and
  - the shared NSS database ~/.pki/nssdb used by Chromium (created when Chromium is there).
A database that already loads p11-kit-proxy.so finds the module through p11-kit and gets
no second entry. Close Firefox first: a profile that Firefox has open is skipped.

  --module PATH   the module to register (default: the installed $LIBRARY_NAME)
  --remove        take the module out of the same databases instead
  --auto          the run at each login and at the wizard's start: prints only what it
                  changes, registers open profiles too (restart that program once), and
                  does nothing after --disable-auto
  --disable-auto  turn the automatic registration off for this user (writes
                  $opt_out_file)
  --enable-auto   turn it on again
  --status        change nothing; print one line "STATE<tab>WHAT<tab>FOLDER" per database
                  (STATE: registered, p11-kit, twice, stale, missing, no-database)
  --watch-list    print the files whose change means a new profile or database (the
                  wizard watches them), one a line
  -h, --help      this text

Exit status: 0 when every database is done, 1 when one was skipped or failed or when no
browser was found, 2 for a wrong command line, 3 (--auto) when a profile that a program is
creating right now is not ready yet (run again in a moment).
EOF
}

action=register
auto=false
say() { printf '%s\n' "$*"; }
# What changed: always said. What stayed as it was: only when someone runs it by hand.
unchanged() { $auto || say "$*"; }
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

# The places where each program keeps its profile list, one "PROGRAM<tab>FOLDER" a line.
profile_roots() {
  local ff tb
  for ff in "$config_home/mozilla/firefox" "$HOME/.mozilla/firefox" \
      "$HOME/snap/firefox/common/.mozilla/firefox" \
      "$HOME/.var/app/org.mozilla.firefox/.mozilla/firefox" \
      "$HOME/.var/app/org.mozilla.firefox/config/mozilla/firefox"; do
    printf 'Firefox\t%s\n' "$ff"
  done
  for tb in "$HOME/.thunderbird" "$config_home/thunderbird" \
      "$HOME/snap/thunderbird/common/.thunderbird" \
      "$HOME/.var/app/org.mozilla.Thunderbird/.thunderbird"; do
    printf 'Thunderbird\t%s\n' "$tb"
  done
}

# The profile folders that ROOT's profiles.ini ([ProfileN] Path/IsRelative and the
# [Install...] defaults) and installs.ini (each install's Default) name, and any *.default*
# folder beside them.
ini_profiles() {
  local root="$1" relative path ini
  for ini in "$root/profiles.ini" "$root/installs.ini"; do
    [ -f "$ini" ] || continue
    while IFS=$'\t' read -r relative path; do
      [ -n "$path" ] || continue
      if [ "$relative" = "0" ]; then say "$path"; else say "$root/$path"; fi
    done < <(tr -d '\r' <"$ini" | awk -v installs="${ini##*/}" '
      function flush() { if (path != "") print relative "\t" path; path = "" }
      /^\[/ {
        flush()
        section = substr($0, 2, length($0) - 2)
        inprofile = (section ~ /^Profile[0-9]+$/)
        ininstall = (installs == "installs.ini" || section ~ /^Install/)
        relative = "1"; next
      }
      inprofile && /^Path=/ { path = substr($0, 6) }
      inprofile && /^IsRelative=/ { relative = substr($0, 12) }
      !inprofile && ininstall && /^Default=/ { path = substr($0, 9) }
      END { flush() }')
  done
  for path in "$root"/*.default*; do
    [ -d "$path" ] && say "$path"
  done
}

# Firefox and Thunderbird keep a "lock" symlink (host:+pid) in a profile they have open; a
# stale one, left by a crash, names a process that no longer exists.
profile_in_use() {
  local target pid
  [ -L "$1/lock" ] || return 1
  target=$(readlink "$1/lock")
  pid=${target##*+}
  [[ $pid =~ ^[0-9]+$ ]] || return 0
  [ -d "/proc/$pid" ]
}

# A Chromium-family browser of this user runs (it reads ~/.pki/nssdb only at its start).
chromium_running() {
  local comm uid
  uid=$(id -u)
  for comm in /proc/[0-9]*/comm; do
    case "$(cat "$comm" 2>/dev/null)" in
      chromium|chrome|brave|msedge) [ "$(stat -c %u "${comm%/comm}" 2>/dev/null)" = "$uid" ] && return 0 ;;
    esac
  done
  return 1
}

# Chromium's databases: ~/.pki/nssdb when it exists or a Chromium-family browser is there
# (installed or used), and the snap's and flatpak's own copies when those are installed.
chromium_databases() {
  local program
  if [ -d "$HOME/.pki/nssdb" ] || [ -d "$config_home/chromium" ] || [ -d "$config_home/google-chrome" ]; then
    say "$HOME/.pki/nssdb"
  else
    for program in chromium chromium-browser google-chrome google-chrome-stable brave-browser microsoft-edge; do
      if command -v "$program" >/dev/null; then say "$HOME/.pki/nssdb"; break; fi
    done
  fi
  [ -d "$HOME/snap/chromium" ] && say "$HOME/snap/chromium/current/.pki/nssdb"
  [ -d "$HOME/.var/app/org.chromium.Chromium" ] && say "$HOME/.var/app/org.chromium.Chromium/.pki/nssdb"
  return 0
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

# The name under which the database loads our library as another device (a user who loaded
# it by hand in Firefox's Security Devices, say), empty when none.
other_name_of_module() {
  modutil -dbdir "sql:$1" -rawlist 2>/dev/null | awk -v name="$MODULE_NAME" -v lib="$LIBRARY_NAME" '
    {
      if (!match($0, /library="[^"]*"/)) next
      path = substr($0, RSTART + 9, RLENGTH - 10)
      n = split(path, part, "/")
      if (index(part[n], lib) != 1) next
      if (!match($0, /name="[^"]*"/)) next
      other = substr($0, RSTART + 6, RLENGTH - 7)
      if (other != name) { print other; exit }
    }'
}

loads_p11kit_proxy() {
  modutil -dbdir "sql:$1" -rawlist 2>/dev/null | grep -q 'library="\?[^" ]*p11-kit-proxy\.so'
}

# True when p11-kit loads our module for this user: a module file in one of its
# configuration folders names it (as root p11-kit reads no user configuration).
p11kit_provides_module() {
  local dirs=(/etc/pkcs11/modules /usr/share/p11-kit/modules) dir file
  [ "$(id -u)" -ne 0 ] && dirs+=("$config_home/pkcs11/modules")
  for dir in "${dirs[@]}"; do
    for file in "$dir"/*.module; do
      [ -f "$file" ] || continue
      grep -Eq "^[[:space:]]*module:[[:space:]]*(.*/)?${LIBRARY_NAME//./\\.}[[:space:]]*\$" "$file" &&
        ! grep -Eq '^[[:space:]]*(enable-in|disable-in):' "$file" && return 0
    done
  done
  return 1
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

remove_from() {  # LABEL DB CURRENT
  local label="$1" db="$2" current="$3"
  if [ -z "$current" ]; then unchanged "$label $db: not registered"; return 0; fi
  if ! run_modutil -dbdir "sql:$db" -delete "$MODULE_NAME"; then
    warn "$label $db: modutil could not remove \"$MODULE_NAME\""; return 1
  fi
  say "$label $db: removed \"$MODULE_NAME\""
}

# One database's state for --status: $1 label, $2 folder.
report_state() {
  local label="$1" db="$2" current state
  if [ ! -f "$db/cert9.db" ]; then
    state=no-database
  else
    current=$(registered_library "$db")
    if loads_p11kit_proxy "$db" && p11kit_provides_module; then
      if [ -n "$current" ]; then state=twice; else state=p11-kit; fi
    elif [ -n "$(other_name_of_module "$db")" ]; then
      if [ -n "$current" ]; then state=twice; else state=registered; fi
    elif [ -z "$current" ]; then
      state=missing
    elif [ -f "$current" ]; then
      state=registered
    else
      state=stale
    fi
  fi
  printf '%s\t%s\t%s\n' "$state" "$label" "$db"
}

# One database: register or remove, and say what happened. $1 label, $2 folder, $3 the
# program whose open database this is (empty when closed). Returns 1 when the database was
# not brought to the wanted state; a registration into an open one notes its program in
# `restart`.
apply() {
  local label="$1" db="$2" open_in="${3:-}" current
  if [ "$action" = status ]; then report_state "$label" "$db"; return 0; fi
  if [ ! -f "$db/cert9.db" ]; then
    if [ -f "$db/cert8.db" ]; then
      if [ "$action" = remove ]; then unchanged "$label $db: not registered"; return 0; fi
      warn "$label $db has an old-format certificate database; open it once with Firefox or Chromium so that it is upgraded, then run this again. Skipped."
      return 1
    fi
    if [ "$action" = remove ]; then unchanged "$label $db: not registered"; return 0; fi
    if [ -n "$open_in" ]; then
      # The program is making this profile right now: its own database comes in a moment.
      unchanged "$label $db: $open_in is creating it; not ready yet"
      pending=1
      return 0
    fi
    if ! create_db "$db"; then warn "$label $db: could not create an NSS database there"; return 1; fi
    say "$label $db: created a new NSS database"
  fi
  current=$(registered_library "$db")
  if [ "$action" = remove ]; then remove_from "$label" "$db" "$current"; return; fi
  if loads_p11kit_proxy "$db" && p11kit_provides_module; then
    if [ -n "$current" ]; then
      # Listed twice, every certificate shows twice and NSS logins fail: p11-kit's stays.
      remove_from "$label" "$db" "$current" || return 1
      say "$label $db: loads p11-kit-proxy.so, which already gives it \"$MODULE_NAME\"; the second entry is gone"
    else
      unchanged "$label $db: gets \"$MODULE_NAME\" through p11-kit-proxy.so already"
    fi
    return 0
  fi
  local other
  other=$(other_name_of_module "$db")
  if [ -n "$other" ]; then
    if [ -n "$current" ]; then
      remove_from "$label" "$db" "$current" || return 1
      say "$label $db: loads the module as \"$other\" already; the second entry is gone"
    else
      unchanged "$label $db: loads the module as \"$other\" already"
    fi
    return 0
  fi
  if [ "$current" = "$module" ]; then unchanged "$label $db: already registered"; return 0; fi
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
  [ -z "$open_in" ] || restart[$open_in]=1
}

module=${TOLVANE_MODULE:-}
while [ $# -gt 0 ]; do
  case "$1" in
    --module) [ $# -ge 2 ] || { usage >&2; exit 2; }; module=$2; shift 2 ;;
    --module=*) module=${1#--module=}; shift ;;
    --remove) action=remove; shift ;;
    --auto) auto=true; shift ;;
    --disable-auto) action=disable; shift ;;
    --enable-auto) action=enable; shift ;;
    --watch-list) action=watch; shift ;;
    --status) action=status; shift ;;
    -h|--help) usage; exit 0 ;;
    *) warn "unknown argument: $1"; usage >&2; exit 2 ;;
  esac
done
if $auto && [ "$action" != register ]; then warn "--auto goes with registering only"; exit 2; fi

if [ -z "${HOME:-}" ] || [ ! -d "$HOME" ]; then warn "HOME is not set to a folder"; exit 1; fi
# Files that root made in a user's profile would lock that user's Firefox out of them.
if [ "$(id -u)" -eq 0 ] && [ "$(stat -c %u "$HOME")" -ne 0 ]; then
  warn "run this as the user who owns $HOME, not as root (for example without sudo)"
  exit 1
fi
case "$action" in
  watch)
    # A program writes its profile list when it makes a profile; Chromium makes its
    # database at its first start.
    while IFS=$'\t' read -r _ root; do
      say "$root/profiles.ini"; say "$root/installs.ini"
    done < <(profile_roots)
    say "$HOME/.pki/nssdb/pkcs11.txt"
    exit 0 ;;
  disable)
    if ! { mkdir -p "${opt_out_file%/*}" &&
        say "# Tolvane: no automatic registration in browsers (tolvane-register-nss --enable-auto)" >"$opt_out_file"; }; then
      warn "cannot write $opt_out_file"; exit 1
    fi
    say "Automatic registration is off: neither the login entry nor the wizard adds \"$MODULE_NAME\" to new profiles."
    exit 0 ;;
  enable)
    rm -f "$opt_out_file" || exit 1
    say "Automatic registration is on."
    exit 0 ;;
esac
if $auto && [ -e "$opt_out_file" ]; then exit 0; fi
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
pending=0
found=0
declare -A seen=() restart=()
looked=()
while IFS=$'\t' read -r program root; do
  looked+=("$root")
  while IFS= read -r profile; do
    real=$(readlink -m "$profile")
    [ -z "${seen[$real]:-}" ] || continue
    seen[$real]=1
    found=1
    if [ ! -d "$real" ]; then
      [ "$action" = status ] ||
      unchanged "$program profile $real: listed in profiles.ini but missing; nothing to do"
      continue
    fi
    if profile_in_use "$real" && [ "$action" != status ]; then
      if ! $auto; then
        warn "$program profile $real is open in $program; close $program and run this again. Skipped."
        status=1
        continue
      fi
      apply "$program profile" "$real" "$program" || status=1
      continue
    fi
    apply "$program profile" "$real" || status=1
  done < <(ini_profiles "$root")
done < <(profile_roots)

chromium_open=""
chromium_running && chromium_open=Chromium
while IFS= read -r nssdb; do
  found=1
  if [ "$action" = remove ] && [ ! -d "$nssdb" ]; then
    unchanged "Chromium database $nssdb: not there; nothing to do"
    continue
  fi
  apply "Chromium database" "$nssdb" "$chromium_open" || status=1
done < <(chromium_databases)

if [ "$action" = status ]; then exit $((1 - found)); fi
if [ $found -eq 0 ]; then
  $auto && exit 0
  warn "no browser found. Looked for Firefox and Thunderbird profiles in:"
  printf '    %s\n' "${looked[@]}" >&2
  warn "and for Chromium (~/.pki/nssdb, ~/.config/chromium, a chromium or google-chrome program): none is there."
  warn "Start the browser once so that it makes its profile, then run this again."
  exit 1
fi

for program in "${!restart[@]}"; do
  say "restart: $program (it was open: close it and start it again once to see \"$MODULE_NAME\")"
done
if [ $status -eq 0 ]; then
  $auto || say "Done. Restart Chromium if it is running."
  [ $pending -eq 0 ] || { $auto && exit 3; }
else
  warn "some databases were not changed (see above)"
fi
exit $status
