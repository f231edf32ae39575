#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The RPM that build-packages.sh made, against the Debian package made from the same tree:
# the same files (only Debian's changelog and lintian file, and the licence text that Debian
# keeps elsewhere, differ), no folder that another package owns, the module where p11-kit
# looks and a module file that names it, and requirements for every shared library its ELF
# files load. Usage: rpm-contents.sh PACKAGE_DIR
set -uo pipefail
dir=${1:?usage: rpm-contents.sh PACKAGE_DIR}
here=$(cd "$(dirname "$0")" && pwd)
source_dir=${TOLVANE_SOURCE_DIR:-$here/../../..}
. "$here/testlib.sh"

rpm_file=$(only_package "$dir" 'tolvane-*.rpm') || { fail "the RPM"; finish; }
deb=$(only_package "$dir" 'tolvane_*.deb') || { fail "the Debian package"; finish; }
echo "$rpm_file"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

query() { rpm -qp --nosignature "$@" "$rpm_file" 2>/dev/null; }
check "the package is called tolvane" test "$(query --qf '%{NAME}')" = tolvane
check "its version is the Debian package's upstream version" \
  test "$(query --qf '%{VERSION}')" = "$(dpkg-deb -f "$deb" Version | sed 's/-[^-]*$//')"
check "its licence is LGPL-2.1-or-later" test "$(query --qf '%{LICENSE}')" = LGPL-2.1-or-later
check "it is not relocatable (the module file holds absolute paths)" test "$(query --qf '%{PREFIXES}')" = "(none)"

# Files and links (no folders) of both packages, as absolute paths.
query --qf '[%{FILEMODES:perms} %{FILENAMES}\n]' >"$work/rpm-entries"
awk '$1 !~ /^d/ { print $2 }' "$work/rpm-entries" | sort >"$work/rpm-files"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\.\//, "/", $6); print $6 }' | sort >"$work/deb-files"
grep -vxE '/usr/share/doc/tolvane/changelog\.Debian\.gz|/usr/share/lintian/overrides/tolvane' \
  "$work/deb-files" >"$work/deb-common"
grep -vxF /usr/share/licenses/tolvane/LICENSE "$work/rpm-files" >"$work/rpm-common"
same_files() { diff -u "$work/deb-common" "$work/rpm-common" >&2; }
check "the same files as the Debian package" same_files
check "the licence text is in /usr/share/licenses/tolvane" grep -qxF /usr/share/licenses/tolvane/LICENSE "$work/rpm-files"

# A folder claimed by two packages makes rpm refuse the second (filesystem owns /usr/bin...).
only_own_folders() {
  local others
  others=$(awk '$1 ~ /^d/ { print $2 }' "$work/rpm-entries" \
    | grep -vxE '/usr/share/doc/tolvane(/examples)?|/usr/share/licenses/tolvane|/usr/libexec/tolvane')
  [ -z "$others" ] || { echo "folders of other packages: $others" >&2; return 1; }
}
check "it owns no folder but its own documentation, licence and helper folders" only_own_folders

# The payload, unpacked, for what rpm -qpl cannot tell.
(cd "$work" && mkdir root && cd root && rpm2cpio "$rpm_file" | cpio -idm --quiet) \
  || fail "rpm2cpio | cpio"
modules_dir=$(pkg-config --variable=p11_module_path p11-kit-1)
configs_dir=$(pkg-config --variable=p11_module_configs p11-kit-1)
check "the module is in p11-kit's module folder $modules_dir" \
  grep -qxF "$modules_dir/libtolvanepkcs11.so.0" "$work/rpm-files"
module_file="$work/root$configs_dir/tolvane.module"
named=$(sed -n 's/^module:[[:space:]]*//p' "$module_file" 2>/dev/null)
check "the module file in $configs_dir names $modules_dir/libtolvanepkcs11.so (it says: $named)" \
  test "$named" = "$modules_dir/libtolvanepkcs11.so"
# rpmlint refuses an interpreter found through env: each script in the payload names it.
while IFS= read -r -d '' script; do
  head -c2 "$script" | grep -q '#!' || continue
  check "${script#"$work/root"} starts with #!/bin/bash" test "$(head -n1 "$script")" = '#!/bin/bash'
done < <(find "$work/root" -type f -perm -u+x -print0)
check "the licence text is the project's LICENSE" cmp -s "$work/root/usr/share/licenses/tolvane/LICENSE" "$source_dir/LICENSE"

# Requirements: each library that an ELF file of the package loads, and what the scripts and
# the module file need.
query -R | sed 's/[[:space:]]*$//' >"$work/requires"
sed 's/^/    | /' "$work/requires"
mapfile -t needed < <(find "$work/root" -type f -exec sh -c 'head -c4 "$1" | grep -q ELF' sh {} \; -print \
  | xargs -r readelf -d 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u)
check "its ELF files load shared libraries" test ${#needed[@]} -gt 0
for lib in "${needed[@]}"; do
  check "requires $lib" grep -qxF "$lib()(64bit)" "$work/requires"
done
for name in bash p11-kit; do
  check "requires $name" grep -qxF "$name" "$work/requires"
done
suggests=$(query --suggests)
check "suggests adb and the NSS tools (android-tools, nss-tools)" \
  test "$(sort <<<"$suggests" | tr '\n' ' ')" = "android-tools nss-tools "
finish
