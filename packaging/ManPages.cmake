# Manual pages: scdoc sources in packaging/man, built into compressed roff pages and installed
# into man1. TOLVANE_MAN_PAGES: AUTO builds them when scdoc is there (a warning otherwise), ON
# requires scdoc (the packages do), OFF leaves them out.
set(TOLVANE_MAN_PAGES AUTO CACHE STRING "build the manual pages: AUTO, ON or OFF")
set_property(CACHE TOLVANE_MAN_PAGES PROPERTY STRINGS AUTO ON OFF)
find_program(TOLVANE_SCDOC scdoc)

set(_tolvane_man_sources
  ${TOLVANE_PACKAGING_DIR}/man/TolvaneWizard.1.scd
  ${TOLVANE_PACKAGING_DIR}/man/tolvane-register-nss.1.scd
  ${TOLVANE_PACKAGING_DIR}/man/tolvane-unregister-nss.1.scd)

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

set(_tolvane_man_pages "")
foreach(source ${_tolvane_man_sources})
  get_filename_component(page ${source} NAME_WLE)
  set(output ${CMAKE_BINARY_DIR}/packaging/man/${page}.gz)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DSCDOC=${TOLVANE_SCDOC} -DINPUT=${source} -DOUTPUT=${output}
            -P ${TOLVANE_PACKAGING_DIR}/CompressFile.cmake
    DEPENDS ${source} ${TOLVANE_PACKAGING_DIR}/CompressFile.cmake
    COMMENT "Manual page ${page}" VERBATIM)
  list(APPEND _tolvane_man_pages ${output})
endforeach()
add_custom_target(tolvane_man_pages ALL DEPENDS ${_tolvane_man_pages})
install(FILES ${_tolvane_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
