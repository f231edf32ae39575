#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# cmake --install of the build tree into a DESTDIR staging folder, once with the prefix the
# tree was configured for and once relocated with --prefix: the programs, the module with its
# soname and link, the desktop entry and its icon named after the application id, the
# AppStream metadata, a compressed manual page for every program, the licence, and a p11-kit
# module file that names the module where it was installed. Usage: install-staging.sh BUILD_DIR
set -uo pipefail
build=${1:?usage: install-staging.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
source_dir=${TOLVANE_SOURCE_DIR:-$here/../../..}
. "$here/testlib.sh"

# The id the wizard registers its application under (on the session bus, and as the Wayland
# application id): the desktop entry, its icon and the AppStream file carry it as their name.
app_id=org.tolvane.TolvaneWizard
socket_path=$(sed -n 's/.*kRendezvousSocketPath\[\] = "\(.*\)";.*/\1/p' "$source_dir/common/LocalLink.h")

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

configured_prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
project_version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
multiarch=$(gcc -print-multiarch 2>/dev/null || true)

# Where p11-kit expects things for a system installation, from p11-kit itself.
p11_modules=$(pkg-config --variable=p11_module_path p11-kit-1)
p11_configs=$(pkg-config --variable=p11_module_configs p11-kit-1)

installed_exports_only_c_names() {
  local names
  names=$(nm -D --defined-only "$1" | awk '{print $NF}')
  [ -n "$names" ] || { echo "no exported symbols" >&2; return 1; }
  if grep -v '^C_' <<<"$names" >&2; then echo "^ exported names that are not PKCS#11 entry points" >&2; return 1; fi
  grep -qx 'C_GetFunctionList' <<<"$names" || { echo "C_GetFunctionList is not exported" >&2; return 1; }
}

one_of() {
  local value=$1 w; shift
  for w in "$@"; do [ "$value" = "$w" ] && return 0; done
  return 1
}

soname_is() {
  readelf -d "$1" | grep -q "(SONAME).*\[$2\]"
}

desktop_entry_valid() {
  local out
  out=$(desktop-file-validate "$1" 2>&1) || { echo "$out" >&2; return 1; }
  if grep -Ei 'error|warning' <<<"$out" >&2; then return 1; fi
}

desktop_key() { sed -n "s/^$2=//p" "$1" | head -n 1; }

svg_renders() {
  rsvg-convert -w 48 -h 48 "$1" -o "$stage/icon-check.png" && [ -s "$stage/icon-check.png" ]
}

metainfo_valid() {
  local out
  out=$(appstreamcli validate --no-net --explain "$1" 2>&1) || { echo "$out" >&2; return 1; }
  if grep -E '^[EW]:' <<<"$out" >&2; then return 1; fi
}

xml_value() { sed -n "s|.*<$2[^>]*>\(.*\)</$2>.*|\1|p" "$1" | head -n 1; }

# A manual page that is compressed as Debian wants it (-9, no name or time stamp) and that
# man formats without a warning.
man_page_sound() {
  gzip -t "$1" || return 1
  local header
  header=$(od -An -tx1 -N10 "$1" | tr -d ' \n')
  # Bytes 4-7 are the time stamp, byte 8 the compression level (02: best), byte 3 flags
  # (no file name).
  [ "${header:6:2}" = 00 ] && [ "${header:8:8}" = 00000000 ] && [ "${header:16:2}" = 02 ] \
    || { echo "$1: gzip header $header (want no name, no time stamp, -9)" >&2; return 1; }
  local warnings
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$1" 2>&1 >/dev/null)
  [ -z "$warnings" ] || { echo "$warnings" >&2; return 1; }
}

man_text() { LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$1" 2>/dev/null | col -b; }

# The wizard's page names the files it reads, writes and listens on, and its exit status;
# the socket's path is taken from the code.
wizard_page_names() {
  local text; text=$(man_text "$1")
  local want
  for want in "EXIT STATUS" "FILES" "~/tolvane.cfg" "~/tolvane_ecdh.key" "$socket_path"; do
    grep -qF -- "$want" <<<"$text" || { echo "the page does not name $want" >&2; return 1; }
  done
}

module_file_value() { sed -n "s/^$2:[[:space:]]*//p" "$1" | head -n 1; }

# One installation below PREFIX (empty: the configured one) into the folder ROOT.
check_install() {
  local prefix=$1 root=$2 log="$stage/install.log" args=()
  [ -n "$prefix" ] && args=(--prefix "$prefix")
  prefix=${prefix:-$configured_prefix}
  echo "== install into $root with prefix $prefix"
  if ! DESTDIR="$root" cmake --install "$build" "${args[@]}" >"$log" 2>&1; then
    cat "$log" >&2; fail "cmake --install with prefix $prefix"; return
  fi
  local top="$root$prefix"

  check "TolvaneWizard is an executable in bin" test -x "$top/bin/TolvaneWizard"
  check "the register scripts are in bin" test -x "$top/bin/tolvane-register-nss" -a -x "$top/bin/tolvane-unregister-nss"

  # The module: the one real file, its soname link and the development link, in one folder.
  local sonames
  mapfile -t sonames < <(find "$root" -name 'libtolvanepkcs11.so.0')
  if [ ${#sonames[@]} -ne 1 ]; then fail "exactly one libtolvanepkcs11.so.0 (found: ${sonames[*]})"; return; fi
  local moddir=${sonames[0]%/*} wanted
  moddir=${moddir#"$root"}
  if [ "$prefix" = /usr ]; then
    wanted=("$p11_modules")
  else
    wanted=("$prefix/lib/pkcs11" "$prefix/lib/$multiarch/pkcs11")
  fi
  check "module folder $moddir is one of: ${wanted[*]}" one_of "$moddir" "${wanted[@]}"
  check "libtolvanepkcs11.so.0 is the soname" soname_is "$root$moddir/libtolvanepkcs11.so.0" libtolvanepkcs11.so.0
  check "libtolvanepkcs11.so links to the soname" test "$(readlink "$root$moddir/libtolvanepkcs11.so")" = libtolvanepkcs11.so.0
  check "the module exports PKCS#11 entry points only" installed_exports_only_c_names "$root$moddir/libtolvanepkcs11.so.0"

  # Desktop entry and icon.
  local desktop="$top/share/applications/$app_id.desktop"
  if [ -f "$desktop" ]; then
    check "desktop-file-validate accepts the entry" desktop_entry_valid "$desktop"
    local exec icon wmclass
    exec=$(desktop_key "$desktop" Exec); icon=$(desktop_key "$desktop" Icon)
    wmclass=$(desktop_key "$desktop" StartupWMClass)
    check "the entry starts the installed program ($exec)" test -x "$top/bin/${exec%% *}"
    check "the entry's icon is named after the application id ($icon)" test "$icon" = "$app_id"
    check "the entry's icon $icon is installed and renders" svg_renders "$top/share/icons/hicolor/scalable/apps/$icon.svg"
    # GTK names the X11 window class after the program, first letter in capitals.
    check "StartupWMClass is the program's window class ($wmclass)" test "$wmclass" = "${exec%% *}"
  else
    fail "desktop entry at $desktop"
  fi
  check "the only desktop entry is the one named after the application id" \
    test "$(ls "$top/share/applications")" = "$app_id.desktop"

  # AppStream metadata.
  local metainfo="$top/share/metainfo/$app_id.metainfo.xml"
  if [ -f "$metainfo" ]; then
    check "appstreamcli validate --no-net accepts the metadata" metainfo_valid "$metainfo"
    check "the metadata's id is the application id" test "$(xml_value "$metainfo" id)" = "$app_id"
    check "the metadata launches the installed desktop entry" \
      test -f "$top/share/applications/$(xml_value "$metainfo" launchable)"
    # Software centres show the first release as the version they offer.
    local newest
    newest=$(sed -n 's/.*<release [^>]*version="\([^"]*\)".*/\1/p' "$metainfo" | head -n 1)
    check "the metadata's newest release is this version ($newest, project $project_version)" \
      test "$newest" = "$project_version"
    check "the metadata's project licence is the one of LICENSE" \
      test "$(xml_value "$metainfo" project_license)" = LGPL-2.1-or-later
  else
    fail "AppStream metadata at $metainfo"
  fi

  # Manual pages: one for every program in bin.
  local program page
  for program in "$top"/bin/*; do
    page="$top/share/man/man1/${program##*/}.1.gz"
    if [ -f "$page" ]; then
      check "the manual page of ${program##*/} is compressed and formats cleanly" man_page_sound "$page"
    else
      fail "manual page $page"
    fi
  done
  page="$top/share/man/man1/TolvaneWizard.1.gz"
  [ -f "$page" ] && check "TolvaneWizard's page names its files and exit status" wizard_page_names "$page"
  check "the licence text is installed" cmp -s "$top/share/licenses/tolvane/LICENSE" "$source_dir/LICENSE"
  check "the copyright file is installed" test -s "$top/share/doc/tolvane/copyright"
  # The README a user finds installed is the user's one; the packaging notes sit beside it.
  check "the installed README is the user's" cmp -s "$top/share/doc/tolvane/README.md" "$source_dir/README.md"
  check "the packaging notes are installed beside it" \
    cmp -s "$top/share/doc/tolvane/README.packaging.md" "$source_dir/packaging/README.md"
  check "the OpenSSL example configuration is installed" \
    cmp -s "$top/share/doc/tolvane/examples/openssl-pkcs1.cnf" "$source_dir/packaging/openssl-pkcs1.cnf"

  # --help and --version answer without any display (from a terminal over ssh, say).
  check "TolvaneWizard --version answers without a display" \
    test "$(env -u DISPLAY -u WAYLAND_DISPLAY "$top/bin/TolvaneWizard" --version 2>&1)" = "TolvaneWizard $project_version"
  check "TolvaneWizard --help answers without a display, in Spanish" \
    grep -q '^Uso: TolvaneWizard' <<<"$(env -u DISPLAY -u WAYLAND_DISPLAY "$top/bin/TolvaneWizard" --help 2>&1)"
  # rpmlint refuses an interpreter found through env: every installed script names bash.
  local script
  for script in "$top"/bin/*; do
    head -c2 "$script" | grep -q '#!' || continue
    check "${script##*/} starts with #!/bin/bash" test "$(head -n1 "$script")" = '#!/bin/bash'
  done

  # The diagnosis command finds its probe where it is installed.
  check "tolvane-diagnose is an executable in bin" test -x "$top/bin/tolvane-diagnose"
  check "its token probe is in libexec/tolvane" test -x "$top/libexec/tolvane/tolvane-token-probe"

  # The login entry that registers the browsers: where desktops look for autostart entries.
  local autostart_dir="$top/etc/xdg/autostart" autostart
  [ "$prefix" = /usr ] && autostart_dir="$root/etc/xdg/autostart"
  autostart="$autostart_dir/tolvane-register-nss.desktop"
  if [ -f "$autostart" ]; then
    check "desktop-file-validate accepts the login entry" desktop_entry_valid "$autostart"
    exec=$(desktop_key "$autostart" Exec)
    check "the login entry runs the installed tolvane-register-nss --auto ($exec)" \
      test -x "$top/bin/${exec%% *}" -a "${exec#* }" = --auto
  else
    fail "login entry at $autostart"
  fi

  # p11-kit module file.
  local configs module_file path
  if [ "$prefix" = /usr ]; then configs=$p11_configs; else configs="$prefix/share/p11-kit/modules"; fi
  module_file="$root$configs/tolvane.module"
  if [ -f "$module_file" ]; then
    path=$(module_file_value "$module_file" module)
    check "module file names $moddir/libtolvanepkcs11.so (it says: $path)" test "$path" = "$moddir/libtolvanepkcs11.so"
    check "the file it names is installed" test -e "$root$path"
    check "the module is not critical to p11-kit" test "$(module_file_value "$module_file" critical)" = no
  else
    fail "p11-kit module file at $configs/tolvane.module"
  fi
}

check_install "" "$stage/configured"
check_install /opt/tolvane-relocated "$stage/relocated"
finish
