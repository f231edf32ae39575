# Install-time part of Packaging.cmake: writes the p11-kit module file with the absolute path
# of the module under the prefix of this installation, and installs it (DESTDIR applies).
if(IS_ABSOLUTE "${TOLVANE_PKCS11_DIR}")
  set(TOLVANE_MODULE_PATH "${TOLVANE_PKCS11_DIR}/${TOLVANE_MODULE_NAME}")
else()
  set(TOLVANE_MODULE_PATH "${CMAKE_INSTALL_PREFIX}/${TOLVANE_PKCS11_DIR}/${TOLVANE_MODULE_NAME}")
endif()
message(STATUS "p11-kit module file names ${TOLVANE_MODULE_PATH} (prefix ${CMAKE_INSTALL_PREFIX}, DESTDIR $ENV{DESTDIR})")
configure_file("${TOLVANE_MODULE_FILE_TEMPLATE}" "${TOLVANE_MODULE_FILE_WORK}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${TOLVANE_P11KIT_MODULES_DIR}" TYPE FILE
  FILES "${TOLVANE_MODULE_FILE_WORK}")
