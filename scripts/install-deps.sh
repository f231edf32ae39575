#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs the Debian packages that building, running and testing Tolvane need.
# Idempotent: apt-get skips what is already there. Runs apt-get as root, or through sudo.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake pkg-config
  libgtkmm-3.0-dev libssl-dev libqrencode-dev libp11-kit-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  librsvg2-bin libgdk-pixbuf2.0-bin desktop-file-utils
  # packages: manual pages, the Debian and RPM packages and their checks
  scdoc dpkg-dev lintian rpm cpio appstream man-db
  # running
  openssl adb p11-kit
  # GUI tests: virtual display, screenshots, QR decoding, driving the GUI
  xvfb xauth imagemagick zbar-tools xdotool dbus dbus-x11 at-spi2-core python3-pyatspi
  # desktop tests: the dialogs under real window managers and compositors, asked through
  # their own view (EWMH properties, gnome-shell's Eval) and driven with real input
  mutter gnome-shell xfwm4 wmctrl x11-utils libglib2.0-bin python3-gi gir1.2-gtk-3.0
  # desktop tests under KDE Plasma's KWin (Wayland and X11) and Sway (wlroots)
  kwin-wayland kwin-x11 sway
  # real PKCS#11 consumers and reference modules
  opensc gnutls-bin libnss3-tools softhsm2 libengine-pkcs11-openssl firefox-esr
  openvpn poppler-utils
  # libp11's -login and the browsers' registration tests: osslsigncode, p11-kit's proxy
  osslsigncode p11-kit-modules
  # a small NSS application in the real-application tests
  libnss3-dev
  # sanitizers and fuzzing
  clang libclang-rt-14-dev
  # reliability tests: core dumps of the running service (gcore), a link's packets dropped
  gdb iptables
)

if [ "$(id -u)" -eq 0 ]; then SUDO=(); else SUDO=(sudo); fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -q
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
