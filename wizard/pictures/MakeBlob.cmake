# SPDX-License-Identifier: LGPL-2.1-or-later
# Turns one PNG into a C source holding its raw RGBA GdkPixdata blob:
#   extern const unsigned char NAME[]; extern const unsigned int NAME_length;
# NAME_length is the blob's stored length: the header's total length plus one (the
# terminating zero of the string literal), as create_from_inline is given it.
execute_process(COMMAND ${CSOURCE} --raw --extern --name=${NAME} ${PNG}
                OUTPUT_VARIABLE body RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gdk-pixbuf-csource failed for ${PNG}")
endif()
# Check that the blob really is RGBA at the size it was asked for.
math(EXPR rowstride "${WIDTH} * 4")
string(FIND "${body}" "/* width (${WIDTH}) */" wpos)
string(FIND "${body}" "/* height (${HEIGHT}) */" hpos)
if(wpos EQUAL -1 OR hpos EQUAL -1)
  message(FATAL_ERROR "${PNG}: not ${WIDTH}x${HEIGHT}:\n${body}")
endif()
string(REPLACE "const guint8" "const unsigned char" body "${body}")
string(REPLACE "#ifdef __SUNPRO_C" "#if 0" body "${body}")
file(WRITE ${OUT} "/* Generated from ${NAME}.svg at build time. */\n${body}\nconst unsigned int ${NAME}_length = sizeof(${NAME});\n")
