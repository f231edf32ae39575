#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# register-nss.sh / unregister-nss.sh against a fake HOME: Firefox profiles found through
# profiles.ini (relative and absolute paths) and by their *.default* folder names, one that
# Firefox holds open (skipped, untouched), one with a stale lock, a missing ~/.pki/nssdb;
# every run twice to show that the second changes nothing. Checked with modutil.
# Usage: nss-register.sh MODULE   (the module to register, normally the built .so link)
set -uo pipefail
module=${1:?usage: nss-register.sh MODULE}
module=$(realpath -m -s "$module")
here=$(cd "$(dirname "$0")" && pwd)
source_dir=${TOLVANE_SOURCE_DIR:-$here/../../..}
. "$here/testlib.sh"
register="$source_dir/packaging/bin/register-nss.sh"
unregister="$source_dir/packaging/bin/unregister-nss.sh"

HOME=$(mktemp -d)
export HOME
holder=""
cleanup() {
  [ -n "$holder" ] && kill "$holder" 2>/dev/null
  rm -rf "$HOME"
}
trap cleanup EXIT

ff="$HOME/.mozilla/firefox"
relative="$ff/k3x9abcd.default-esr"      # profiles.ini, relative path
absolute="$HOME/Profiles/work"            # profiles.ini, absolute path
globbed="$ff/old1.default"               # not in profiles.ini, no database yet
busy="$ff/b7b7b7b7.default-release"      # open in Firefox
stale="$ff/s7a1e.default"                # lock left by a Firefox that is gone
other="$ff/Crash Reports"                # not a profile
nssdb="$HOME/.pki/nssdb"

new_db() { mkdir -p "$1" && certutil -N -d "sql:$1" --empty-password; }
new_db "$relative"; new_db "$absolute"; new_db "$busy"; new_db "$stale"
mkdir -p "$globbed" "$other"
cat >"$ff/profiles.ini" <<EOF
[Install4F96D1932A9F858E]
Default=k3x9abcd.default-esr
Locked=1

[Profile0]
Name=default-esr
IsRelative=1
Path=k3x9abcd.default-esr
Default=1

[Profile1]
Name=work
IsRelative=0
Path=$absolute

[Profile2]
Name=default-release
IsRelative=1
Path=b7b7b7b7.default-release

[Profile3]
Name=gone
IsRelative=1
Path=removed.profile

[General]
StartWithLastProfile=1
Version=2
EOF

# A live process holds the busy profile's lock, a finished one the stale lock.
hold_busy() { sleep 300 & holder=$!; ln -sfn "127.0.0.1:+$holder" "$busy/lock"; }
free_busy() { kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null; holder=""; rm -f "$busy/lock"; }
true & dead=$!; wait "$dead"
ln -s "127.0.0.1:+$dead" "$stale/lock"

registered_in() {  # DB [PATH]: modutil lists the module "Tolvane" with that library file
  local out
  out=$(modutil -dbdir "sql:$1" -list Tolvane 2>&1) || { echo "$1: $out" >&2; return 1; }
  grep -qxF "Library file: ${2:-$module}" <<<"$out" || { echo "$1: $out" >&2; return 1; }
}
not_registered_in() { ! modutil -dbdir "sql:$1" -rawlist 2>/dev/null | grep -q 'name="Tolvane"'; }
snapshot() {  # the module lists of every database, as modutil reports them
  local db
  for db in "$relative" "$absolute" "$globbed" "$busy" "$stale" "$nssdb"; do
    echo "== $db"; modutil -dbdir "sql:$db" -rawlist 2>&1
  done
}
run() {  # EXPECTED_STATUS SCRIPT ARGS...: runs it, keeps its output in $out
  local want=$1 status; shift
  out=$("$@" 2>&1); status=$?
  printf '%s\n' "$out" | sed 's/^/    | /'
  check "$(basename "$1") ${*:2} exits with $want" test "$status" -eq "$want"
}

echo "== nothing to register without a module"
run 1 "$register" --module "$HOME/no-such-module.so"
check "no NSS database created for a missing module" test ! -e "$HOME/.pki"

if [ "$(id -u)" -eq 0 ]; then
  echo "== root does not write into another user's home"
  users_home="$HOME/someone"
  mkdir -p "$users_home/.mozilla/firefox/u1.default" && chown -R 65534 "$users_home"
  run 1 env HOME="$users_home" "$register" --module "$module"
  check "nothing made in that home" test ! -e "$users_home/.mozilla/firefox/u1.default/cert9.db" -a ! -e "$users_home/.pki"
fi

echo "== register while Firefox holds one profile"
hold_busy
busy_before=$(cat "$busy/pkcs11.txt")
run 1 "$register" --module "$module"
for db in "$relative" "$absolute" "$globbed" "$stale" "$nssdb"; do
  check "registered in ${db#"$HOME"/}" registered_in "$db"
done
check "the open profile is named in the output" grep -qF "$busy" <<<"$out"
check "the open profile is left untouched" test "$(cat "$busy/pkcs11.txt")" = "$busy_before"
check "no database made in a folder that is no profile" test ! -e "$other/cert9.db"
check "the new .pki folder is private to the user" test "$(stat -c %a "$HOME/.pki")" = 700
first=$(snapshot)
run 1 "$register" --module "$module"
check "registering again changes nothing" test "$(snapshot)" = "$first"

echo "== Firefox closed: the remaining profile"
free_busy
run 0 "$register" --module "$module"
check "registered in the profile that was open" registered_in "$busy"
done_once=$(snapshot)
run 0 "$register" --module "$module"
check "registering again changes nothing" test "$(snapshot)" = "$done_once"

echo "== a new place of the module replaces the old one"
mkdir -p "$HOME/moved" && ln -s "$module" "$HOME/moved/libtolvanepkcs11.so"
run 0 "$register" --module "$HOME/moved/libtolvanepkcs11.so"
check "the profile names the new path" registered_in "$relative" "$HOME/moved/libtolvanepkcs11.so"
check "so does ~/.pki/nssdb" registered_in "$nssdb" "$HOME/moved/libtolvanepkcs11.so"
run 0 "$register" --module "$module"
check "back to the first path" registered_in "$relative"

echo "== unregister while Firefox holds one profile"
hold_busy
run 1 "$unregister"
for db in "$relative" "$absolute" "$globbed" "$stale" "$nssdb"; do
  check "removed from ${db#"$HOME"/}" not_registered_in "$db"
done
check "still registered in the open profile" registered_in "$busy"
free_busy
run 0 "$unregister"
check "removed from the profile that was open" not_registered_in "$busy"
removed=$(snapshot)
run 0 "$unregister"
check "unregistering again changes nothing" test "$(snapshot)" = "$removed"
check "the databases are kept" test -f "$nssdb/cert9.db" -a -f "$globbed/cert9.db"

echo "== without --module: the installed module below the script's own prefix"
# The library folders of Debian (multiarch), of Fedora and openSUSE (RPM packages built
# there), and plain lib.
for libdir in lib/x86_64-linux-gnu lib64 lib; do
  prefix="$HOME/prefix-${libdir//\//-}"
  mkdir -p "$prefix/bin" "$prefix/$libdir/pkcs11"
  cp "$register" "$prefix/bin/tolvane-register-nss"
  ln -s "$module" "$prefix/$libdir/pkcs11/libtolvanepkcs11.so"
  run 0 "$prefix/bin/tolvane-register-nss"
  check "the module in $libdir/pkcs11 is registered" \
    registered_in "$nssdb" "$prefix/$libdir/pkcs11/libtolvanepkcs11.so"
done

finish
