#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs the Debian package that build-packages.sh made into this machine with dpkg -i,
# checks the installed files (p11-kit loads the module, pkcs11-tool talks to it, the register
# script finds it, the manual pages are there) and removes it with dpkg -r, leaving nothing
# behind. The machine is changed, so this runs only as root with TOLVANE_ALLOW_SYSTEM_INSTALL=1
# and exits 77 (skipped) otherwise; whatever happens, the package is purged again on the way
# out. Usage: deb-install.sh PACKAGE_DIR
set -uo pipefail
dir=${1:?usage: deb-install.sh PACKAGE_DIR}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/testlib.sh"

if [ "$(id -u)" -ne 0 ] || [ "${TOLVANE_ALLOW_SYSTEM_INSTALL:-}" != 1 ]; then
  echo "skipped: installs a package into this machine; run as root with TOLVANE_ALLOW_SYSTEM_INSTALL=1"
  exit 77
fi

package_state() { dpkg-query -W -f='${db:Status-Abbrev}' tolvane 2>/dev/null | tr -d ' '; }

# Only a machine without any trace of the package is ours to change and to restore.
package_gone() { local s; s=$(package_state); [ -z "$s" ] || [ "$s" = un ]; }
if ! package_gone; then
  echo "FAIL: dpkg already knows the package tolvane (state '$(package_state)'); remove it first" >&2
  exit 1
fi

work=$(mktemp -d)
installed_by_us=""
cleanup() {
  if [ -n "$installed_by_us" ] && ! package_gone; then
    echo "cleanup: purging tolvane"
    dpkg --purge tolvane >/dev/null 2>&1 || echo "cleanup: dpkg --purge tolvane failed" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

deb=$(only_package "$dir" 'tolvane_*.deb') || { echo "FAIL: no package to install" >&2; exit 1; }
echo "$deb"

field() { dpkg-deb -f "$deb" "$1"; }
check "the package is called tolvane" test "$(field Package)" = tolvane
depends_on_libraries() { local d; d=$(field Depends); [[ $d == *libssl3* && $d == *libgtkmm-3.0* ]]; }
check "its dependencies were computed (libssl3, gtkmm)" depends_on_libraries

# Every file and link of the package, as absolute paths.
mapfile -t files < <(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\.\//, "/", $6); print $6 }')
check "the package holds files" test ${#files[@]} -gt 0
for f in "${files[@]}"; do
  if [ -e "$f" ] || [ -L "$f" ]; then
    echo "FAIL: $f exists already; refusing to overwrite it" >&2
    exit 1
  fi
done

modules_dir=$(pkg-config --variable=p11_module_path p11-kit-1)
module="$modules_dir/libtolvanepkcs11.so"

echo "== install"
installed_by_us=1
if ! dpkg -i "$deb" >"$work/dpkg.log" 2>&1; then
  cat "$work/dpkg.log" >&2
  fail "dpkg -i"
  finish
fi
check "dpkg reports tolvane installed" test "$(package_state)" = ii
check "TolvaneWizard is on the PATH" test "$(command -v TolvaneWizard)" = /usr/bin/TolvaneWizard
check "the module is in p11-kit's module folder $modules_dir" test -f "$module" -a -L "$module"
check "man finds the manual page of TolvaneWizard" test "$(man -w TolvaneWizard 2>/dev/null)" = /usr/share/man/man1/TolvaneWizard.1.gz

# p11-kit loads the module through its module file. No wizard runs, so no token may show up.
p11kit_lists_module() {
  p11-kit list-modules >"$work/p11kit.txt" 2>&1
  awk -v path="$module" '
    $0 == "tolvane: " path { inside = 1; next }
    inside && /^[^ ]/ { exit }
    inside && /library-description:/ { found = 1 }
    END { exit !found }' "$work/p11kit.txt" || { cat "$work/p11kit.txt" >&2; return 1; }
}
check "p11-kit list-modules lists the module tolvane and reads its library information" p11kit_lists_module

# It prints the module's information, then fails for want of a token when no wizard runs.
pkcs11_tool_info() {
  local out="$work/pkcs11-tool.txt"
  pkcs11-tool --module "$module" -I >"$out" 2>&1
  local status=$?
  if grep -q '^Cryptoki version 2\.' "$out" && grep -q '^Library ' "$out" \
     && { [ $status -eq 0 ] || grep -q 'No slot with a token was found' "$out"; }; then
    return 0
  fi
  cat "$work/pkcs11-tool.txt" >&2
  return 1
}
check "pkcs11-tool -I talks to the installed module" pkcs11_tool_info

# The installed register script finds the installed module on its own.
register_installed() {
  local home="$work/home" out
  mkdir -p "$home"
  out=$(HOME="$home" tolvane-register-nss 2>&1) || { echo "$out" >&2; return 1; }
  HOME="$home" modutil -dbdir "sql:$home/.pki/nssdb" -rawlist | grep -qF "library=\"$module\" name=\"Tolvane\"" \
    || { echo "$out" >&2; return 1; }
}
check "tolvane-register-nss registers the installed module" register_installed

# The login entry is a configuration file; the diagnosis command runs from its installed
# place, finds the module and its probe, and tells that no wizard runs.
check "the login entry is a configuration file of the package" \
  grep -qF /etc/xdg/autostart/tolvane-register-nss.desktop <<<"$(dpkg-query -W -f='${Conffiles}' tolvane)"
diagnose_installed() {
  local out status
  # In a process table of its own: wizards of other tests of this user must not count.
  out=$(HOME="$work/home" unshare --pid --fork --mount-proc tolvane-diagnose 2>&1); status=$?
  [ $status -eq 1 ] && grep -qF "[ OK  ] Módulo PKCS#11 instalado: $module" <<<"$out" &&
    grep -qF "[FALLO] El asistente TolvaneWizard no está en marcha" <<<"$out" ||
    { echo "$out" >&2; return 1; }
}
check "tolvane-diagnose finds the installed module and says the wizard is not running" diagnose_installed

echo "== remove"
if ! dpkg -r tolvane >"$work/dpkg.log" 2>&1; then
  cat "$work/dpkg.log" >&2
  fail "dpkg -r tolvane"
  finish
fi
# Removed, only the configuration file stays until the purge.
check "removed, dpkg keeps only its configuration (state rc)" test "$(package_state)" = rc
check "the login entry stays until the purge" test -f /etc/xdg/autostart/tolvane-register-nss.desktop
if ! dpkg --purge tolvane >"$work/dpkg.log" 2>&1; then
  cat "$work/dpkg.log" >&2
  fail "dpkg --purge tolvane"
  finish
fi
check "dpkg no longer knows tolvane" package_gone
left=()
for f in "${files[@]}"; do
  if [ -e "$f" ] || [ -L "$f" ]; then left+=("$f"); fi
done
check "no file of the package is left (${left[*]:-none})" test ${#left[@]} -eq 0
check "its own folders are gone" test ! -e /usr/share/doc/tolvane
finish
