#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# make-ecdh-key.sh [FILE]
#
# Makes the PC's private key for the USB key agreement, for a test or a demo, and prints
# the matching public point.
#
# FILE (default: $HOME/tolvane_ecdh.key, where TolvaneWizard looks for it) receives a fresh
# P-256 private scalar as 64 hexadecimal digits and a line feed, with mode 600. An existing
# FILE is never overwritten: its public point is printed again instead.
#
# Standard output: one line, the public point in uncompressed form (04 || X || Y, 130
# lowercase hex digits), as the phone app must hold it, e.g.
#   tolvane-phone-sim --mode usb --pc-public "$(scripts/make-ecdh-key.sh "$HOME/tolvane_ecdh.key")" ...
# The private scalar itself is never printed.
#
# Needs only the openssl command line tool. Exit status: 0, or 1 with a message on stderr.
set -euo pipefail
umask 077

file=${1:-${HOME:?HOME is not set}/tolvane_ecdh.key}

die() { echo "make-ecdh-key: $*" >&2; exit 1; }
hex() { od -An -v -tx1 | tr -d ' \n'; }
unhex() { printf "$(sed 's/../\\x&/g')"; }

if [ -e "$file" ] || [ -L "$file" ]; then
  [ -f "$file" ] && [ ! -L "$file" ] || die "$file exists and is not a regular file"
  scalar=$(tr -d '\n' <"$file")
  [[ $scalar =~ ^[0-9A-Fa-f]{64}$ ]] || die "$file does not hold 64 hexadecimal digits"
  scalar=${scalar,,}
else
  # A traditional EC private key in DER: 30 77 02 01 01 04 20 <32-byte scalar> ...
  der=$(openssl ecparam -name prime256v1 -genkey -noout -outform DER | hex)
  scalar=${der:14:64}
  [[ $scalar =~ ^[0-9a-f]{64}$ ]] || die "openssl gave no key"
  tmp=$(mktemp "$(dirname "$file")/.tolvane_ecdh.XXXXXX")
  printf '%s\n' "$scalar" >"$tmp"
  chmod 600 "$tmp"
  mv "$tmp" "$file"
fi

# ECPrivateKey {version 1, the scalar, curve prime256v1} without its public key: openssl
# computes the point; the last 65 bytes of the public key info are 04 || X || Y.
point=$(printf '30310201010420%sa00a06082a8648ce3d030107' "$scalar" | unhex |
  openssl pkey -inform DER -pubout -outform DER 2>/dev/null | tail -c 65 | hex) || true
[[ $point =~ ^04[0-9a-f]{128}$ ]] || die "$file does not hold a valid P-256 private key"
echo "$point"
