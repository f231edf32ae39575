# The RPM package (cpack -G RPM, with rpmbuild). The same files as the Debian package apart
# from Debian's changelog; rpmbuild works out the shared libraries it requires from the ELF
# files, the rest is declared here.
set(CPACK_RPM_PACKAGE_NAME tolvane)
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE "LGPL-2.1-or-later")
set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
set(CPACK_RPM_PACKAGE_URL "${CPACK_PACKAGE_HOMEPAGE_URL}")
set(CPACK_RPM_PACKAGE_DESCRIPTION
  "Tolvane lets desktop applications log in and sign with the certificates of a
Ruvo electronic identity card that the NFC reader of an Android phone reads
(with the phone app Sarvinta).

TolvaneWizard pairs the PC with the phone over Wi-Fi or a USB cable, reads the
card's certificates and then serves signing requests, asking for the PIN and
for the confirmation of every signature. libtolvanepkcs11 is the PKCS#11
module that Firefox, Chromium, GnuTLS and OpenSSL load; it is registered with
p11-kit, and tolvane-register-nss adds it to the user's Firefox profiles and
NSS database.")
set(CPACK_RPM_PACKAGE_AUTOREQ ON)
set(CPACK_RPM_PACKAGE_AUTOPROV OFF)
# p11-kit reads the module file; the hicolor theme owns the icon folders. adb for the USB
# cable and the NSS tools for the registration scripts are weak dependencies.
set(CPACK_RPM_PACKAGE_REQUIRES "p11-kit, hicolor-icon-theme")
set(CPACK_RPM_PACKAGE_SUGGESTS "android-tools, nss-tools")

# Folders that other packages own (filesystem, p11-kit, hicolor-icon-theme, man-pages): the
# package claims only its own.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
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
