# Formats the manual page IN as plain text into OUT (no bold or underline
# marks), with Windows line ends when CRLF is true. A warning of the
# formatter fails the build, so the manual page stays well formed.
execute_process(COMMAND ${GROFF} -man -Tascii -ww -P-c -P-b -P-u -P-o ${IN}
  OUTPUT_VARIABLE text ERROR_VARIABLE warnings RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "formatting ${IN} failed (${status}):\n${warnings}")
endif()
if(CRLF)
  string(REPLACE "\n" "\r\n" text "${text}")
endif()
file(WRITE ${OUT} "${text}")
