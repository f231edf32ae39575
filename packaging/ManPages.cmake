# SPDX-License-Identifier: LGPL-2.1-or-later
# Manual pages: scdoc sources in packaging/man, built into compressed roff pages and installed
# into man1. TOLVANE_MAN_PAGES: AUTO builds them when scdoc is there (a warning otherwise), ON
# requires scdoc (the packages do), OFF leaves them out.
set(TOLVANE_MAN_PAGES AUTO CACHE STRING "build the manual pages: AUTO, ON or OFF")
set_property(CACHE TOLVANE_MAN_PAGES PROPERTY STRINGS AUTO ON OFF)
find_program(TOLVANE_SCDOC scdoc)

set(_tolvane_man_sources
  ${TOLVANE_PACKAGING_DIR}/man/TolvaneWizard.1.scd
  ${TOLVANE_PACKAGING_DIR}/man/tolvane-register-nss.1.scd
  ${TOLVANE_PACKAGING_DIR}/man/tolvane-unregister-nss.1.scd
  ${TOLVANE_PACKAGING_DIR}/man/tolvane-diagnose.1.scd)

if(TOLVANE_MAN_PAGES STREQUAL "OFF")
  return()
elseif(NOT TOLVANE_SCDOC)
  if(TOLVANE_MAN_PAGES STREQUAL "ON")
    message(FATAL_ERROR "scdoc is needed for the manual pages (Debian package scdoc); "
      "or configure with -DTOLVANE_MAN_PAGES=OFF")
  endif()
  message(WARNING "scdoc not found: the manual pages are not built (Debian package scdoc)")
  return()
endif()

# The date in the pages' header: the release date of the newest changelog entry (or
# SOURCE_DATE_EPOCH when the build sets one), so that every build writes the same pages.
set(_tolvane_man_epoch "$ENV{SOURCE_DATE_EPOCH}")
if(NOT _tolvane_man_epoch)
  file(STRINGS ${TOLVANE_PACKAGING_DIR}/debian/changelog _tolvane_trailer REGEX "^ -- " LIMIT_COUNT 1)
  if(_tolvane_trailer MATCHES ">  (.+)$")
    execute_process(COMMAND date -u -d "${CMAKE_MATCH_1}" +%s
      OUTPUT_VARIABLE _tolvane_man_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
endif()

set(_tolvane_man_pages "")
foreach(source ${_tolvane_man_sources})
  get_filename_component(page ${source} NAME_WLE)
  set(output ${CMAKE_BINARY_DIR}/packaging/man/${page}.gz)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DSCDOC=${TOLVANE_SCDOC} -DINPUT=${source} -DOUTPUT=${output}
            -DSOURCE_DATE_EPOCH=${_tolvane_man_epoch}
            -P ${TOLVANE_PACKAGING_DIR}/CompressFile.cmake
    DEPENDS ${source} ${TOLVANE_PACKAGING_DIR}/CompressFile.cmake
            ${TOLVANE_PACKAGING_DIR}/debian/changelog
    COMMENT "Manual page ${page}" VERBATIM)
  list(APPEND _tolvane_man_pages ${output})
endforeach()
add_custom_target(tolvane_man_pages ALL DEPENDS ${_tolvane_man_pages})
install(FILES ${_tolvane_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
