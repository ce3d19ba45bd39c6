# SPDX-License-Identifier: MIT
# Checks the libraries an executable needs (its DT_NEEDED entries): in a normal build only
# the C library's own (libc, libdl, libpthread); in a sanitizer build the runtime brings its
# own, so there only the scanner libraries are ruled out.
# Usage: cmake -DBINARY=<executable> [-DSANITIZE=address|thread] -P check_needed.cmake
find_program(READELF readelf REQUIRED)
execute_process(COMMAND ${READELF} -d ${BINARY} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "readelf failed on ${BINARY}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^[]*\\[[^]]+\\]" entries "${out}")
set(needed "")
foreach(entry IN LISTS entries)
    string(REGEX REPLACE ".*\\[([^]]+)\\]" "\\1" name "${entry}")
    list(APPEND needed ${name})
endforeach()
if(needed STREQUAL "")
    message(FATAL_ERROR "no NEEDED entry found in ${BINARY}")
endif()
foreach(name IN LISTS needed)
    if(name MATCHES "zq_")
        message(FATAL_ERROR "${BINARY} links against ${name}")
    endif()
    if(SANITIZE STREQUAL "" AND NOT name MATCHES "^(libc|libdl|libpthread)\\.so\\.[0-9]+$")
        message(FATAL_ERROR "${BINARY} needs ${name}; only the C library is allowed")
    endif()
endforeach()
message(STATUS "${BINARY} needs: ${needed}")
