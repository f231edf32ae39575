# SPDX-License-Identifier: LGPL-2.1-or-later
# Script (cmake -P): writes OUTPUT as INPUT compressed with gzip -9n, the way Debian wants
# documentation (best compression, no name or time stamp, so that the bytes are the same in
# every build). With SCDOC set, INPUT is a manual page source that scdoc turns into roff first.
# SOURCE_DATE_EPOCH, when given, is the date scdoc writes into the page.
#   cmake -DINPUT=... -DOUTPUT=... [-DSCDOC=/usr/bin/scdoc [-DSOURCE_DATE_EPOCH=N]] -P CompressFile.cmake
foreach(required INPUT OUTPUT)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "CompressFile.cmake needs -D${required}=...")
  endif()
endforeach()

set(plain "${OUTPUT}.plain")
get_filename_component(folder "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${folder}")
if(SCDOC)
  if(SOURCE_DATE_EPOCH)
    set(ENV{SOURCE_DATE_EPOCH} "${SOURCE_DATE_EPOCH}")
  endif()
  execute_process(COMMAND "${SCDOC}" INPUT_FILE "${INPUT}" OUTPUT_FILE "${plain}"
    ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    file(REMOVE "${plain}")
    message(FATAL_ERROR "scdoc failed on ${INPUT}: ${errors}")
  endif()
else()
  configure_file("${INPUT}" "${plain}" COPYONLY)
endif()

execute_process(COMMAND gzip -9nc "${plain}" OUTPUT_FILE "${OUTPUT}" RESULT_VARIABLE status)
file(REMOVE "${plain}")
if(NOT status EQUAL 0)
  file(REMOVE "${OUTPUT}")
  message(FATAL_ERROR "gzip failed on ${INPUT}")
endif()
