#!/bin/bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# register-nss.sh on the places and states a user's home can be in: every folder where
# Firefox and Thunderbird keep profiles (XDG, legacy, snap, flatpak, an XDG_CONFIG_HOME of
# its own) found through profiles.ini or installs.ini; a home with no browser at all; the
# automatic run (--auto) with a profile its program has open and one it is still making;
# --status for each state. Usage: nss-register-places.sh MODULE
set -uo pipefail
module=${1:?usage: nss-register-places.sh MODULE}
module=$(realpath -m -s "$module")
here=$(cd "$(dirname "$0")" && pwd)
source_dir=${TOLVANE_SOURCE_DIR:-$here/../../..}
. "$here/testlib.sh"
register="$source_dir/packaging/bin/register-nss.sh"

work=$(mktemp -d)
holder=""
cleanup() { [ -n "$holder" ] && kill "$holder" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
unset XDG_CONFIG_HOME

# A PATH with the tools the script uses and no browser on it.
tools="$work/tools"
mkdir -p "$tools"
for t in bash env modutil certutil awk tr readlink realpath stat id mkdir sed grep cat dirname rm ln sleep; do
  ln -s "$(command -v "$t")" "$tools/$t"
done

new_db() { mkdir -p "$1" && certutil -N -d "sql:$1" --empty-password; }
entries() { modutil -dbdir "sql:$1" -rawlist 2>/dev/null | grep -c 'name="Tolvane"'; }
run() {  # EXPECTED_STATUS ARGS...: the script in HOME with the browser-less PATH
  local want=$1 status; shift
  out=$(env PATH="$tools" HOME="$home" "$register" "$@" 2>&1); status=$?
  printf '%s\n' "$out" | sed 's/^/    | /'
  check "register-nss.sh $* exits with $want" test "$status" -eq "$want"
}

echo "== no browser at all"
home="$work/empty"; mkdir -p "$home"
run 1 --module "$module"
for place in .config/mozilla/firefox .mozilla/firefox snap/firefox/common/.mozilla/firefox \
    .var/app/org.mozilla.firefox/.mozilla/firefox .thunderbird .config/thunderbird; do
  check "it names $place among the places looked in" grep -qF "$home/$place" <<<"$out"
done
check "it names Chromium's database" grep -qF '~/.pki/nssdb' <<<"$out"
check "it makes no database" test ! -e "$home/.pki"
run 0 --auto --module "$module"
check "the automatic run says nothing" test -z "$out"

echo "== every place of the profiles"
home="$work/places"; mkdir -p "$home"
# Name<TAB>profiles root<TAB>profile folder<TAB>how it is listed
while IFS=$'\t' read -r what root folder listed; do
  new_db "$home/$root/$folder"
  case "$listed" in
    profiles.ini) printf '[Profile0]\nName=x\nIsRelative=1\nPath=%s\n' "$folder" >"$home/$root/profiles.ini" ;;
    installs.ini) printf '[A1B2C3D4]\nDefault=%s\nLocked=1\n' "$folder" >"$home/$root/installs.ini"
                  printf '[General]\nVersion=2\n' >"$home/$root/profiles.ini" ;;
    install-section) printf '[InstallA1B2]\nDefault=%s\n\n[General]\nVersion=2\n' "$folder" >"$home/$root/profiles.ini" ;;
  esac
  places+=("$what	$home/$root/$folder")
done <<'EOF_PLACES'
Firefox, XDG	.config/mozilla/firefox	n3w.user	installs.ini
Firefox, legacy	.mozilla/firefox	old.profile	profiles.ini
Firefox, snap	snap/firefox/common/.mozilla/firefox	sn4p.profile	install-section
Firefox, flatpak	.var/app/org.mozilla.firefox/.mozilla/firefox	fl4t.profile	profiles.ini
Thunderbird	.thunderbird	tb.profile	profiles.ini
Thunderbird, XDG	.config/thunderbird	tbx.profile	installs.ini
EOF_PLACES
run 0 --module "$module"
for entry in "${places[@]}"; do
  check "registered once in ${entry%%	*}" test "$(entries "${entry#*	}")" -eq 1
done
run 0 --auto --module "$module"
check "again: nothing to say" test -z "$out"
run 0 --status
check "--status reports every profile registered" \
  test "$(grep -c '^registered	' <<<"$out")" -eq ${#places[@]}

echo "== an XDG_CONFIG_HOME of its own"
home="$work/xdg"; mkdir -p "$home"
new_db "$home/cfg/mozilla/firefox/p.default-release"
printf '[Profile0]\nIsRelative=1\nPath=p.default-release\n' >"$home/cfg/mozilla/firefox/profiles.ini"
out=$(env PATH="$tools" HOME="$home" XDG_CONFIG_HOME="$home/cfg" "$register" --module "$module" 2>&1)
check "the profile below XDG_CONFIG_HOME is registered" \
  test "$(entries "$home/cfg/mozilla/firefox/p.default-release")" -eq 1

echo "== the automatic run and open profiles"
home="$work/open"; mkdir -p "$home"
root="$home/.config/mozilla/firefox"
new_db "$root/open.default"
mkdir -p "$root/making.default"
printf '[Profile0]\nIsRelative=1\nPath=open.default\n\n[Profile1]\nIsRelative=1\nPath=making.default\n' >"$root/profiles.ini"
sleep 300 & holder=$!
ln -s "127.0.0.1:+$holder" "$root/open.default/lock"
ln -s "127.0.0.1:+$holder" "$root/making.default/lock"
run 1 --module "$module"
check "by hand, the open profile is skipped" test "$(entries "$root/open.default")" -eq 0
run 3 --auto --module "$module"
check "the automatic run registers the open profile" test "$(entries "$root/open.default")" -eq 1
check "and asks to restart Firefox once" grep -qx 'restart: Firefox .*' <<<"$out"
check "it leaves the profile Firefox is making alone" test ! -e "$root/making.default/cert9.db"
new_db "$root/making.default"
run 0 --auto --module "$module"
check "once Firefox has made it, that profile gets the module" test "$(entries "$root/making.default")" -eq 1
kill "$holder"; wait "$holder" 2>/dev/null; holder=""

echo "== loaded by hand under another name"
home="$work/byhand"; mkdir -p "$home"
root="$home/.mozilla/firefox"
new_db "$root/hand.default"
printf '[Profile0]\nIsRelative=1\nPath=hand.default\n' >"$root/profiles.ini"
modutil -force -dbdir "sql:$root/hand.default" -add "Kesa" -libfile "$module" >/dev/null 2>&1
run 0 --status
check "--status counts it as registered" grep -qP "^registered\tFirefox profile\t$root/hand.default\$" <<<"$out"
run 0 --module "$module"
check "no second entry is added" test "$(entries "$root/hand.default")" -eq 0
modutil -force -dbdir "sql:$root/hand.default" -delete "Kesa" >/dev/null 2>&1
run 0 --module "$module"
# NSS refuses to load one library twice: write the user's own entry beside ours directly.
printf 'library=%s\nname=Kesa\n\n' "$module" >>"$root/hand.default/pkcs11.txt"
run 0 --status
check "both entries: --status says twice" grep -qP "^twice\tFirefox profile\t$root/hand.default\$" <<<"$out"
run 0 --module "$module"
check "registering takes the second entry out" test "$(entries "$root/hand.default")" -eq 0
check "and keeps the user's own" grep -qx 'name=Kesa' "$root/hand.default/pkcs11.txt"

echo "== --status on each state"
home="$work/status"; mkdir -p "$home"
root="$home/.mozilla/firefox"
for p in reg.default miss.default stale.default; do new_db "$root/$p"; done
mkdir -p "$root/nodb.default"
modutil -force -dbdir "sql:$root/reg.default" -add Tolvane -libfile "$module" >/dev/null 2>&1
ln -s "$module" "$work/gone.so"
modutil -force -dbdir "sql:$root/stale.default" -add Tolvane -libfile "$work/gone.so" >/dev/null 2>&1
rm "$work/gone.so"
run 0 --status
for state in "registered:reg.default" "missing:miss.default" "stale:stale.default" "no-database:nodb.default"; do
  check "--status says ${state%%:*} for ${state#*:}" grep -qP "^${state%%:*}\tFirefox profile\t$root/${state#*:}\$" <<<"$out"
done
finish
