#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Puts the licence identifier line "SPDX-License-Identifier: LGPL-2.1-or-later" at the top of
# every source file of the project, in the comment syntax of the file: as the first line, or
# after a "#!" line (and a Python coding line after it), after an XML declaration, or after
# the title line of a manual page source. A file that has the identifier already is left as it
# is, so running the script again changes nothing.
#
# Source files are the tracked files (git ls-files; every file below the tree when it is no
# git checkout) of the kinds listed in comment_style. Left out: the licence itself, the
# documentation, the Debian control files (they state their licence in their own format), the
# fuzzing corpora (input data), and anything that is no text.
#
# Usage: scripts/add-spdx.sh [--check] [TREE]
#   --check   change nothing; list the source files without the line (on standard output),
#             exit 1 if there are any
#   TREE      the tree to work on (default: this checkout)
set -euo pipefail

readonly IDENTIFIER="SPDX-License-Identifier: LGPL-2.1-or-later"
# An identifier line that is there already (of any licence): a comment that starts with it,
# within the first lines. Text that merely mentions it, like this script's, does not count.
readonly HEAD_LINES=3
readonly PRESENT='^[[:space:]]*(//|#|/\*|<!--|;)[[:space:]]*SPDX-License-Identifier:'


mode=add
case "${1:-}" in
  --check) mode=check; shift ;;
  -h|--help) sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
esac
tree=${1:-$(cd "$(dirname "$0")/.." && pwd)}
[ -d "$tree" ] || { echo "add-spdx: no folder $tree" >&2; exit 2; }
cd "$tree"

# Files left out on purpose, by path (extended regular expression on the relative path).
readonly EXCLUDED='^(LICENSE|.*\.md|\.gitignore|packaging/debian/.*|fuzz/corpus/.*)$'

# The comment style of a file: c (//), hash (#), block (/* */), xml (<!-- -->), scd (;), or
# nothing when the file is not a source file of a kind we know.
comment_style() {
  local path=$1 name=${1##*/}
  name=${name%.in}  # templates take the syntax of what they become
  case "$name" in
    *.cpp|*.cc|*.c|*.h|*.hpp) echo c ;;
    CMakeLists.txt|*.cmake|*.sh|*.py|*.supp|*.desktop|*.module) echo hash ;;
    *.map) echo block ;;
    *.svg|*.xml) echo xml ;;
    *.scd) echo scd ;;
    *.*) ;;
    *) if [ "$(head -c 2 "$path")" = '#!' ]; then echo hash; fi ;;
  esac
}

comment_line() {
  case "$1" in
    c) echo "// $IDENTIFIER" ;;
    hash) echo "# $IDENTIFIER" ;;
    block) echo "/* $IDENTIFIER */" ;;
    xml) echo "<!-- $IDENTIFIER -->" ;;
    scd) echo "; $IDENTIFIER" ;;
  esac
}

# How many leading lines must stay in front of the identifier.
lines_to_keep() {
  local path=$1 style=$2 first second
  first=$(head -n 1 "$path")
  case "$style" in
    scd) echo 1; return ;;  # scdoc wants the page's title line first
    xml) if [[ $first == '<?xml'* ]]; then echo 1; else echo 0; fi; return ;;
  esac
  if [[ $first == '#!'* ]]; then
    second=$(sed -n 2p "$path")
    # Python reads a coding declaration only on the first two lines.
    if [[ $second =~ ^[[:space:]]*#.*coding[:=] ]]; then echo 2; else echo 1; fi
  else
    echo 0
  fi
}

list_files() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z | tr '\0' '\n'
  else
    find . -path ./.git -prune -o -path './build*' -prune -o -path ./artifacts -prune -o \
      -type f -print | sed 's|^\./||' | sort
  fi
}

# Writes the identifier into the file in place (same inode: its mode and owner stay).
insert_line() {
  local path=$1 keep=$2 line=$3 tmp
  tmp=$(mktemp)
  {
    head -n "$keep" "$path"
    # A kept line without a line feed at the end of the file needs one before ours.
    if [ "$keep" -gt 0 ] && [ "$(head -n "$keep" "$path" | tail -c 1 | od -An -c | tr -d ' ')" != '\n' ]; then
      echo
    fi
    printf '%s\n' "$line"
    tail -n +"$((keep + 1))" "$path"
  } >"$tmp"
  cat "$tmp" >"$path"
  rm -f "$tmp"
}

# The rest is one block, read whole before it runs: the script may rewrite itself (it is a
# source file too), and bash reads a script as it goes.
{
missing=0
changed=0
while IFS= read -r path; do
  [ -f "$path" ] && [ ! -L "$path" ] || continue
  [[ $path =~ $EXCLUDED ]] && continue
  style=$(comment_style "$path")
  [ -n "$style" ] || continue
  # Binary files (a NUL byte) are no source to annotate.
  if [ "$(tr -d '\000' <"$path" | wc -c)" -ne "$(wc -c <"$path")" ]; then continue; fi
  if head -n "$HEAD_LINES" "$path" | grep -qE "$PRESENT"; then continue; fi
  if [ "$mode" = check ]; then
    echo "$path"
    missing=$((missing + 1))
  else
    insert_line "$path" "$(lines_to_keep "$path" "$style")" "$(comment_line "$style")"
    changed=$((changed + 1))
  fi
done < <(list_files)

if [ "$mode" = check ]; then
  if [ "$missing" -gt 0 ]; then
    echo "add-spdx: $missing source file(s) without \"$IDENTIFIER\" (run scripts/add-spdx.sh)" >&2
    exit 1
  fi
  echo "add-spdx: every source file has the identifier" >&2
else
  echo "add-spdx: identifier added to $changed file(s)"
fi
exit 0
}
