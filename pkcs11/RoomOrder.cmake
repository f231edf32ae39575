# SPDX-License-Identifier: LGPL-2.1-or-later
# The module's rooms, from the top down: a file may include a header of its own room, of a
# room below it, or one of the files beside the rooms (the Cryptoki header, the trace names),
# which include no room. A room's header is named by its room ("token/RuvoPKCS11_Sessions.h"),
# so that every include line says where it goes. Run with -DPKCS11_SOURCE_DIR=<pkcs11/src> -P (the build does).
cmake_minimum_required(VERSION 3.22)

function(check_room_order)
  set(room_order api frame token link)

  file(GLOB room_headers RELATIVE ${PKCS11_SOURCE_DIR} ${PKCS11_SOURCE_DIR}/*/*.h)
  set(room_header_names "")
  foreach(header IN LISTS room_headers)
    get_filename_component(name ${header} NAME)
    list(APPEND room_header_names ${name})
  endforeach()

  file(GLOB module_files RELATIVE ${PKCS11_SOURCE_DIR}
    ${PKCS11_SOURCE_DIR}/*.h ${PKCS11_SOURCE_DIR}/*.cpp ${PKCS11_SOURCE_DIR}/*/*.h ${PKCS11_SOURCE_DIR}/*/*.cpp)
  list(LENGTH room_order beside_rank)  # the files beside the rooms rank below every room
  set(faults "")
  foreach(file IN LISTS module_files)
    set(rank ${beside_rank})
    if(file MATCHES "^([^/]+)/")
      list(FIND room_order ${CMAKE_MATCH_1} rank)
    endif()
    file(STRINGS ${PKCS11_SOURCE_DIR}/${file} includes REGEX "^#include \"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" target "${line}")
      if(target MATCHES "^([^/]+)/")
        list(FIND room_order ${CMAKE_MATCH_1} target_rank)
        if(target_rank GREATER_EQUAL 0 AND target_rank LESS rank)
          list(APPEND faults "${file} includes ${target}, which stands above it")
        endif()
      elseif(target IN_LIST room_header_names)
        list(APPEND faults "${file} includes ${target} without its room")
      endif()
    endforeach()
  endforeach()
  if(faults)
    list(JOIN faults "\n  " text)
    message(FATAL_ERROR "pkcs11/src: includes against the rooms' order:\n  ${text}")
  endif()
endfunction()

check_room_order()
