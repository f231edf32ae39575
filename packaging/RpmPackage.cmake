# SPDX-License-Identifier: LGPL-2.1-or-later
# The RPM package (cpack -G RPM, with rpmbuild). The same files as the Debian package apart
# from Debian's changelog; rpmbuild works out the shared libraries it requires from the ELF
# files, the rest is declared here.
set(CPACK_RPM_PACKAGE_NAME tolvane)
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE "LGPL-2.1-or-later")
set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
set(CPACK_RPM_PACKAGE_URL "${CPACK_PACKAGE_HOMEPAGE_URL}")
# The package description without the Debian control file's "." paragraph lines.
string(REPLACE "\n.\n" "\n\n" CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_PACKAGE_AUTOREQ ON)
set(CPACK_RPM_PACKAGE_AUTOPROV OFF)
# bash runs the NSS scripts; p11-kit reads the module file; the hicolor theme owns the icon
# folders. adb for the USB cable and the NSS tools for the registration scripts are weak
# dependencies.
set(CPACK_RPM_PACKAGE_REQUIRES "bash, p11-kit, hicolor-icon-theme")
# CPack drops a Suggests tag when "rpm --suggests" without arguments fails, as it does with
# rpm 4.18, although rpmbuild knows the tag: the lines go into rpmbuild's input directly.
# No build-id links either: the package holds the same files as the Debian one, and its
# stripped programs come without a debug package to point at.
set(CPACK_RPM_SPEC_MORE_DEFINE
  "Suggests: android-tools\nSuggests: nss-tools\n%define _build_id_links none")
# The module file names the module by its absolute path: the package is not relocatable.
set(CPACK_PACKAGE_RELOCATABLE OFF)
# The login entry in /etc is the administrator's to change (or to hide).
set(CPACK_RPM_USER_FILELIST "%config(noreplace) /etc/xdg/autostart/tolvane-register-nss.desktop")

# Folders that other packages own (filesystem, p11-kit, hicolor-icon-theme, man-pages): the
# package claims only its own.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
  /etc/xdg
  /etc/xdg/autostart
  /usr/libexec
  /usr/share/applications
  /usr/share/icons
  /usr/share/icons/hicolor
  /usr/share/icons/hicolor/scalable
  /usr/share/icons/hicolor/scalable/apps
  /usr/share/metainfo
  /usr/share/licenses
  /usr/share/man
  /usr/share/man/man1
  /usr/share/p11-kit
  /usr/share/p11-kit/modules
  /usr/${CMAKE_INSTALL_LIBDIR}
  /usr/${CMAKE_INSTALL_LIBDIR}/pkcs11)
