# SPDX-License-Identifier: LGPL-2.1-or-later
# Run by cpack -G DEB once the files are staged and before they are packed
# (CPACK_PRE_BUILD_SCRIPTS): adds what only the Debian package carries.
set(_staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
if(NOT EXISTS "${TOLVANE_DEBIAN_CHANGELOG_GZ}")
  message(FATAL_ERROR "${TOLVANE_DEBIAN_CHANGELOG_GZ} is missing: build the tree before cpack")
endif()
file(COPY "${TOLVANE_DEBIAN_CHANGELOG_GZ}" DESTINATION "${_staged}/share/doc/tolvane")
configure_file("${TOLVANE_DEBIAN_DIR}/lintian-overrides"
  "${_staged}/share/lintian/overrides/tolvane" COPYONLY)
# Debian keeps licence texts in /usr/share/common-licenses, which the copyright file names.
file(REMOVE_RECURSE "${_staged}/share/licenses")
