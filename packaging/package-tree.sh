# SPDX-License-Identifier: LGPL-2.1-or-later
# shellcheck shell=bash
# Sourced by build-deb.sh and build-rpm.sh: configures and builds a tree for the prefix /usr
# (without the tests) that cpack makes a package of, then runs cpack for one generator.

# The compiler and linker flags of a distribution build (hardening: fortify, stack protector,
# read-only relocations, immediate binding) from dpkg-buildflags where it exists.
package_flags() {
  flags=()
  command -v dpkg-buildflags >/dev/null || return 0
  local cppflags
  cppflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CPPFLAGS)
  flags=(
    "-DCMAKE_C_FLAGS=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CFLAGS) $cppflags"
    "-DCMAKE_CXX_FLAGS=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CXXFLAGS) $cppflags"
    "-DCMAKE_EXE_LINKER_FLAGS=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get LDFLAGS)"
    "-DCMAKE_SHARED_LINKER_FLAGS=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get LDFLAGS)"
  )
}

# build_package GENERATOR SOURCE BUILD OUTPUT PATTERN: prints the package's path.
build_package() {
  local generator=$1 source=$2 build=$3 output=$4 pattern=$5 jobs=${JOBS:-$(nproc)} flags type=()
  package_flags
  [ -z "${BUILD_TYPE:-}" ] || type=("-DCMAKE_BUILD_TYPE=$BUILD_TYPE")
  cmake -S "$source" --preset packages -B "$build" "${type[@]}" "${flags[@]}" >&2 || return 1
  cmake --build "$build" -j"$jobs" >&2 || return 1
  mkdir -p "$output"
  (cd "$build" && cpack -G "$generator" -B "$output" >&2) || return 1
  local package
  package=$(find "$output" -maxdepth 1 -name "$pattern" -newer "$build/CPackConfig.cmake" | sort | tail -n 1)
  if [ -z "$package" ]; then
    echo "cpack made no $generator package in $output" >&2
    return 1
  fi
  echo "$package"
}
