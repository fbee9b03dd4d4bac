# Checks that the manual page renders at 80 columns without a warning from man or groff.
# cmake -DPAGE=Resources/debian/tidewell.1 -P check_manual_page.cmake
execute_process(COMMAND ${CMAKE_COMMAND} -E env MANWIDTH=80 man --warnings -l ${PAGE}
                OUTPUT_QUIET ERROR_VARIABLE warnings RESULT_VARIABLE status)
if(status OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "man -l ${PAGE} (status ${status}):\n${warnings}")
endif()
