# SPDX-License-Identifier: LGPL-2.1-or-later
# The Debian package (cpack -G DEB). Its version is the project's, its revision the one of the
# newest entry of packaging/debian/changelog, which the package carries as changelog.Debian.gz.
set(TOLVANE_DEBIAN_CHANGELOG ${TOLVANE_PACKAGING_DIR}/debian/changelog)
file(STRINGS ${TOLVANE_DEBIAN_CHANGELOG} _tolvane_changelog_top LIMIT_COUNT 1)
if(_tolvane_changelog_top MATCHES "^tolvane \\(([^)-]+)-([^)]+)\\) ")
  set(TOLVANE_DEBIAN_UPSTREAM_VERSION ${CMAKE_MATCH_1})
  set(TOLVANE_DEBIAN_REVISION ${CMAKE_MATCH_2})
else()
  message(FATAL_ERROR "${TOLVANE_DEBIAN_CHANGELOG}: the first line is not "
    "\"tolvane (VERSION-REVISION) ...\"")
endif()
if(NOT TOLVANE_DEBIAN_UPSTREAM_VERSION STREQUAL PROJECT_VERSION)
  # Only the Debian package is refused for it (CPackProjectConfig.cmake.in).
  message(WARNING "${TOLVANE_DEBIAN_CHANGELOG} starts with version "
    "${TOLVANE_DEBIAN_UPSTREAM_VERSION}, the project is ${PROJECT_VERSION}: add a changelog entry")
endif()

set(TOLVANE_DEBIAN_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/packaging/debian/changelog.Debian.gz)
add_custom_command(OUTPUT ${TOLVANE_DEBIAN_CHANGELOG_GZ}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${TOLVANE_DEBIAN_CHANGELOG}
          -DOUTPUT=${TOLVANE_DEBIAN_CHANGELOG_GZ} -P ${TOLVANE_PACKAGING_DIR}/CompressFile.cmake
  DEPENDS ${TOLVANE_DEBIAN_CHANGELOG} ${TOLVANE_PACKAGING_DIR}/CompressFile.cmake
  COMMENT "Debian changelog" VERBATIM)
add_custom_target(tolvane_debian_changelog ALL DEPENDS ${TOLVANE_DEBIAN_CHANGELOG_GZ})

set(CPACK_DEBIAN_PACKAGE_NAME tolvane)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TOLVANE_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TOLVANE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# adb for the USB cable; modutil and certutil for the NSS registration scripts; p11-kit
# for the programs that find the module through its module file.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "adb, libnss3-tools, p11-kit")
find_program(TOLVANE_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TOLVANE_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  # What the two programs link on Debian 12 (without dpkg-dev no one can compute it here).
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1, \
libssl3 (>= 3.0.0), libgtkmm-3.0-1v5 (>= 3.24.0), libglibmm-2.4-1v5 (>= 2.66.0), \
libsigc++-2.0-0v5, libcairomm-1.0-1v5, libgtk-3-0, libglib2.0-0, libgdk-pixbuf-2.0-0, libqrencode4")
endif()

# The login entry in /etc is a configuration file (the administrator may change or hide it).
set(TOLVANE_DEBIAN_CONFFILES ${CMAKE_BINARY_DIR}/packaging/debian/conffiles)
file(WRITE ${TOLVANE_DEBIAN_CONFFILES} "/etc/xdg/autostart/tolvane-register-nss.desktop\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${TOLVANE_DEBIAN_CONFFILES})
