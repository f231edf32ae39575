#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# scripts/add-spdx.sh, never on the checkout itself:
#  1. on a small git tree with one file per case (comment syntaxes, "#!" and coding lines,
#     XML declarations, manual page titles, files that have an identifier, files that are no
#     source: documentation, corpora, binary, untracked), compared byte for byte;
#  2. on a copy of this checkout, which must still configure and build (the module with its
#     linker script, the wizard with its pictures, the manual pages), and whose scripts,
#     Python files, XML files and desktop entry must still parse.
# --check must list what is missing before and nothing after, and a second run must change
# nothing. Usage: spdx-script.sh
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=${TOLVANE_SOURCE_DIR:-$here/../../..}
. "$here/testlib.sh"
script="$source_dir/scripts/add-spdx.sh"
id="SPDX-License-Identifier: LGPL-2.1-or-later"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

checksums() { (cd "$1" && find . -path ./.git -prune -o -path ./build -prune -o -type f -print0 | sort -z | xargs -0 sha256sum); }

# On the cases: --check fails and lists exactly the files in WANT (one path a line); then the
# script adds the line; then --check passes and a second run changes nothing.
run_script_on() {
  local tree=$1 want=$2 listed status
  listed=$("$script" --check "$tree" 2>/dev/null | sort); status=$?
  check "--check fails while files lack the line" test $status -ne 0
  check "--check lists the files that lack it" diff -u <(sort "$want") <(printf '%s\n' "$listed" | sed '/^$/d') >&2
  check "add-spdx.sh succeeds" "$script" "$tree" >/dev/null
  check "--check passes afterwards" "$script" --check "$tree" >/dev/null
  local before; before=$(checksums "$tree")
  "$script" "$tree" >/dev/null
  check "a second run changes nothing" test "$(checksums "$tree")" = "$before"
}

echo "== cases"
cases="$work/cases"
mkdir -p "$cases" && git -C "$cases" init -q
# path | content before (printf format) | content after ("=" when unchanged). The identifier
# is written {ID} in the table.
while IFS='|' read -r path before after; do
  [ -n "$path" ] || continue
  mkdir -p "$cases/$(dirname "$path")"
  printf "$before" >"$cases/$path"
  printf '%s|%s\n' "$path" "$after" >>"$work/expected"
done <<'EOF'
core/a.cpp|int x;\n|// {ID}\nint x;\n
core/a.h|#pragma once\n|// {ID}\n#pragma once\n
lib/exports.map|{ local: *; };\n|/* {ID} */\n{ local: *; };\n
CMakeLists.txt|project(x)\n|# {ID}\nproject(x)\n
cmake/Find.cmake|set(a 1)\n|# {ID}\nset(a 1)\n
cmake/Config.cmake.in|set(a @A@)\n|# {ID}\nset(a @A@)\n
tools/run.sh|#!/bin/sh\necho hi\n|#!/bin/sh\n# {ID}\necho hi\n
tools/noext|#!/usr/bin/env bash\necho hi\n|#!/usr/bin/env bash\n# {ID}\necho hi\n
tools/no-newline.sh|#!/bin/sh|#!/bin/sh\n# {ID}\n
tools/coded.py|#!/usr/bin/python3\n# -*- coding: utf-8 -*-\nx = 1\n|#!/usr/bin/python3\n# -*- coding: utf-8 -*-\n# {ID}\nx = 1\n
tools/plain.py|"""Doc."""\n|# {ID}\n"""Doc."""\n
tools/empty.py||# {ID}\n
pictures/decl.svg|<?xml version="1.0"?>\n<svg/>\n|<?xml version="1.0"?>\n<!-- {ID} -->\n<svg/>\n
pictures/bare.svg|<svg/>\n|<!-- {ID} -->\n<svg/>\n
man/page.1.scd|page(1)\n\n# NAME\n|page(1)\n; {ID}\n\n# NAME\n
app/app.desktop|[Desktop Entry]\n|# {ID}\n[Desktop Entry]\n
app/app.module.in|module: @PATH@\n|# {ID}\nmodule: @PATH@\n
core/has.h|// About this file.\n// SPDX-License-Identifier: MIT\n|=
tools/has.sh|#!/bin/sh\n# SPDX-License-Identifier: LGPL-2.1-or-later\n|=
tools/mentions.sh|# Writes "SPDX-License-Identifier: X" lines.\n|# {ID}\n# Writes "SPDX-License-Identifier: X" lines.\n
README.md|# Title\n|=
LICENSE|GNU LESSER GENERAL PUBLIC LICENSE\n|=
notes.txt|text\n|=
fuzz/corpus/fuzz_x/seed|#!not a script\n|=
core/blob.h|\x00\x01binary\n|=
EOF
printf 'int untracked;\n' >"$cases/core/untracked.cpp"
chmod +x "$cases/tools/run.sh" "$cases/tools/noext"
git -C "$cases" add -A . ':!core/untracked.cpp'
awk -F'|' '$2 != "=" { print $1 }' "$work/expected" >"$work/want"
run_script_on "$cases" "$work/want"

while IFS='|' read -r path after; do
  if [ "$after" = "=" ]; then
    git -C "$cases" diff --quiet -- "$path"; check "$path is left as it is" test $? -eq 0
  else
    printf "${after//\{ID\}/$id}" >"$work/wanted"
    check "$path gets the identifier in its syntax" cmp -s "$cases/$path" "$work/wanted"
  fi
done <"$work/expected"
check "an untracked file is left alone" test "$(cat "$cases/core/untracked.cpp")" = "int untracked;"
check "scripts stay executable" test -x "$cases/tools/run.sh" -a -x "$cases/tools/noext"

echo "== a copy of this checkout"
copy="$work/tree"
mkdir -p "$copy"
(cd "$source_dir" && git ls-files -z | xargs -0 cp -a --parents -t "$copy") || fail "copy the checkout"
(cd "$copy" && git init -q && git add -A) || fail "git init the copy"
# The checkout may have its identifier lines already (then the run must change nothing) or
# not yet (then it adds them); either way every file below must have one afterwards. What
# must have one at least is found without the script's own rules: every C and C++ file,
# CMake file and shell script.
(cd "$copy" && git ls-files '*.cpp' '*.c' '*.h' '*.cmake' '*.cmake.in' '*CMakeLists.txt' '*.sh' \
  | grep -v '^fuzz/corpus/' | sort) >"$work/tree-least"
"$script" --check "$copy" 2>/dev/null | sort >"$work/tree-listed"
check "the copy has source files" test -s "$work/tree-least"
check "add-spdx.sh succeeds on the copy" "$script" "$copy" >/dev/null
check "--check passes on the copy afterwards" "$script" --check "$copy" >/dev/null
before=$(checksums "$copy")
"$script" "$copy" >/dev/null
check "a second run on the copy changes nothing" test "$(checksums "$copy")" = "$before"

first_line_has_id() { head -n 3 "$1" | grep -qE "^(//|#|/\*|<!--|;) $id"; }
while IFS= read -r path; do
  check "$path has the identifier" first_line_has_id "$copy/$path"
done < <(sort -u "$work/tree-least" "$work/tree-listed")

# Every tracked file of a kind that a tool can read must still read.
parses() {
  local path=$1
  case "$path" in
    *.sh) bash -n "$path" ;;
    *.py) python3 -c 'import ast, sys; ast.parse(open(sys.argv[1], "rb").read())' "$path" ;;
    *.svg|*.xml) python3 -c 'import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])' "$path" ;;
    *.desktop) desktop-file-validate "$path" ;;
    *.scd) scdoc <"$path" >/dev/null ;;
    *) bash -n "$path" ;;
  esac
}
while IFS= read -r path; do
  case "$path" in
    fuzz/corpus/*) continue ;;
    *.sh|*.py|*.svg|*.xml|*.desktop|*.scd) ;;
    *.*) continue ;;
    *) [ "$(head -c 2 "$copy/$path")" = '#!' ] && grep -q '^#!.*sh' <(head -n 1 "$copy/$path") || continue ;;
  esac
  check "$path still parses" parses "$copy/$path"
done < <(cd "$copy" && git ls-files)

build_copy() {
  cmake -S "$copy" -B "$copy/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_MAN_PAGES=ON \
    >"$work/configure.log" 2>&1 || { tail -n 40 "$work/configure.log" >&2; return 1; }
  cmake --build "$copy/build" -j"${JOBS:-6}" --target tolvanepkcs11 TolvaneWizard tolvane_man_pages \
    >"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log" >&2; return 1; }
}
check "the annotated copy configures and builds the module, the wizard and the manual pages" build_copy
finish
