# SPDX-License-Identifier: MIT
# zq_header_version(<var> <header> <LIB>): sets <var> to "major.minor.patch" read from the
# ZQ_<LIB>_VERSION_MAJOR / _MINOR / _PATCH macros of <header>.
function(zq_header_version var header lib)
    file(STRINGS ${header} lines REGEX "^#define ZQ_${lib}_VERSION_(MAJOR|MINOR|PATCH) +[0-9]+")
    foreach(part MAJOR MINOR PATCH)
        set(${part} "")
        foreach(line IN LISTS lines)
            if(line MATCHES "^#define ZQ_${lib}_VERSION_${part} +([0-9]+)")
                set(${part} ${CMAKE_MATCH_1})
            endif()
        endforeach()
        if(${part} STREQUAL "")
            message(FATAL_ERROR "${header} lacks ZQ_${lib}_VERSION_${part}")
        endif()
    endforeach()
    set(${var} ${MAJOR}.${MINOR}.${PATCH} PARENT_SCOPE)
endfunction()
