# SPDX-License-Identifier: LGPL-2.1-or-later
# Installation of the desktop files, the AppStream metadata, the manual pages, the p11-kit
# module file and the NSS helper scripts, and the Debian and RPM packages (CPack). The programs' own install rules live next to their targets:
# TolvaneWizard goes to bin, libtolvanepkcs11 to TOLVANE_PKCS11_DIR (pkcs11/CMakeLists.txt).
#
# A system installation uses the prefix /usr, where the module lands in p11-kit's module
# directory and the module file where p11-kit looks for it. With any other prefix every path
# stays below that prefix.

set(TOLVANE_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

# A directory that p11-kit reports, relative to the install prefix when it lies below it;
# FALLBACK (relative) otherwise, or when p11-kit's development files are not there.
function(tolvane_p11kit_dir out variable fallback)
  set(dir "")
  if(PKG_CONFIG_FOUND)
    pkg_get_variable(dir p11-kit-1 ${variable})
  endif()
  set(prefix "${CMAKE_INSTALL_PREFIX}")
  string(REGEX REPLACE "/+$" "" prefix "${prefix}")
  if(dir AND dir MATCHES "^${prefix}/(.+)$")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  else()
    set(${out} "${fallback}" PARENT_SCOPE)
  endif()
endfunction()

tolvane_p11kit_dir(_tolvane_configs_default p11_module_configs ${CMAKE_INSTALL_DATADIR}/p11-kit/modules)
set(TOLVANE_P11KIT_MODULES_DIR ${_tolvane_configs_default} CACHE PATH
  "where the p11-kit module file is installed (relative to the prefix)")

# The module's own directory is chosen in pkcs11/CMakeLists.txt; say so when it is not the one
# p11-kit loads modules from, since p11-kit-aware programs still find it through the module file
# but a packager usually wants them to match.
tolvane_p11kit_dir(_tolvane_modules_expected p11_module_path "")
if(_tolvane_modules_expected AND NOT IS_ABSOLUTE "${TOLVANE_PKCS11_DIR}"
   AND NOT TOLVANE_PKCS11_DIR STREQUAL _tolvane_modules_expected)
  message(STATUS "PKCS#11 module goes to ${CMAKE_INSTALL_PREFIX}/${TOLVANE_PKCS11_DIR}; "
    "p11-kit's module directory is ${CMAKE_INSTALL_PREFIX}/${_tolvane_modules_expected} "
    "(set TOLVANE_PKCS11_DIR to change it)")
endif()

# The desktop entry and the icon are named after the application id, which GNOME matches a
# running window against; StartupWMClass covers the X11 class and the Wayland app_id (the
# program's name). The AppStream file lets software centres list the program.
set(TOLVANE_APP_ID org.tolvane.TolvaneWizard)
install(FILES ${TOLVANE_PACKAGING_DIR}/${TOLVANE_APP_ID}.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${TOLVANE_PACKAGING_DIR}/${TOLVANE_APP_ID}.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${TOLVANE_PACKAGING_DIR}/${TOLVANE_APP_ID}.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(PROGRAMS ${TOLVANE_PACKAGING_DIR}/bin/register-nss.sh
  DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME tolvane-register-nss)
install(PROGRAMS ${TOLVANE_PACKAGING_DIR}/bin/unregister-nss.sh
  DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME tolvane-unregister-nss)
# The user's README (using it, the applications, troubleshooting) is the one a user reads
# in the documentation folder; the packaging notes go beside it.
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${TOLVANE_PACKAGING_DIR}/debian/copyright
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tolvane)
install(FILES ${TOLVANE_PACKAGING_DIR}/README.md
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tolvane RENAME README.packaging.md)
install(FILES ${TOLVANE_PACKAGING_DIR}/openssl-pkcs1.cnf
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tolvane/examples)
# Registration in the browsers at each login: XDG autostart, which desktops read from
# /etc/xdg (a system installation); any other prefix keeps it below that prefix.
if(CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$")
  set(TOLVANE_AUTOSTART_DIR /etc/xdg/autostart)
else()
  set(TOLVANE_AUTOSTART_DIR ${CMAKE_INSTALL_SYSCONFDIR}/xdg/autostart)
endif()
install(FILES ${TOLVANE_PACKAGING_DIR}/tolvane-register-nss.desktop
  DESTINATION ${TOLVANE_AUTOSTART_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE
  DESTINATION ${CMAKE_INSTALL_DATADIR}/licenses/tolvane)
include(${TOLVANE_PACKAGING_DIR}/ManPages.cmake)

# The module file. Written here first, so that the file in the build tree belongs to whoever
# configured it even when a later install runs as root.
include(${TOLVANE_PACKAGING_DIR}/ModuleFile.cmake)
set(_tolvane_module_template ${TOLVANE_PACKAGING_DIR}/tolvane.module.in)
set(_tolvane_module_work ${CMAKE_CURRENT_BINARY_DIR}/packaging/tolvane.module)
set(_tolvane_module_name
  ${CMAKE_SHARED_LIBRARY_PREFIX}tolvanepkcs11${CMAKE_SHARED_LIBRARY_SUFFIX})
tolvane_write_module_file(${_tolvane_module_template} ${_tolvane_module_work}
  "${CMAKE_INSTALL_PREFIX}" "${TOLVANE_PKCS11_DIR}" ${_tolvane_module_name})
install(CODE "
  include(\"${TOLVANE_PACKAGING_DIR}/ModuleFile.cmake\")
  tolvane_write_module_file(\"${_tolvane_module_template}\" \"${_tolvane_module_work}\"
    \"\${CMAKE_INSTALL_PREFIX}\" \"${TOLVANE_PKCS11_DIR}\" ${_tolvane_module_name})
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${TOLVANE_P11KIT_MODULES_DIR}\" TYPE FILE
    FILES \"${_tolvane_module_work}\")
")

# Packages: cpack -G DEB or -G RPM in a tree configured with -DCMAKE_INSTALL_PREFIX=/usr
# (packaging/build-deb.sh and packaging/build-rpm.sh do all of it).
set(TOLVANE_PACKAGE_MAINTAINER "Tolvane developers <tolvane@example.org>" CACHE STRING
  "Maintainer of the packages")

set(CPACK_GENERATOR DEB RPM)
set(CPACK_PACKAGE_NAME tolvane)
set(CPACK_PACKAGE_VENDOR "Tolvane")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TOLVANE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Ruvo eID card through an Android phone, for Firefox and PKCS#11")
# Lines of at most 79 columns: the Debian control file puts a blank before each.
set(CPACK_PACKAGE_DESCRIPTION
  "Tolvane lets desktop applications log in and sign with the certificates of a
Ruvo electronic identity card that the NFC reader of an Android phone reads
(with the phone app Sarvinta).
.
TolvaneWizard pairs the PC with the phone over Wi-Fi or a USB cable, reads the
card's certificates and then serves signing requests, asking for the
confirmation of every signature. The PIN is asked by the application that uses
the card (Firefox, Chromium, an OpenSSL or GnuTLS program), not by the wizard.
libtolvanepkcs11 is the PKCS#11 module that these applications load; it is
registered with p11-kit, and added to the users' Firefox, Thunderbird and
Chromium profiles at each login and by the wizard (tolvane-register-nss).
tolvane-diagnose tells why an application does not see the card.")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://tolvane.example.org/")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_SOURCE_GENERATOR TXZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/artifacts/")
set(CPACK_STRIP_FILES ON)

include(${TOLVANE_PACKAGING_DIR}/DebianPackage.cmake)
include(${TOLVANE_PACKAGING_DIR}/RpmPackage.cmake)

# Checks and additions that depend on the generator (read by cpack for each of them).
set(TOLVANE_CONFIGURED_PREFIX "${CMAKE_INSTALL_PREFIX}")
configure_file(${TOLVANE_PACKAGING_DIR}/CPackProjectConfig.cmake.in
  ${CMAKE_BINARY_DIR}/TolvaneCPackProjectConfig.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/TolvaneCPackProjectConfig.cmake)

include(CPack)
