# SPDX-License-Identifier: MIT
# What `cmake --install <build> --prefix <root>` installs, in the layout chosen with
# ZQ_INSTALL_LAYOUT (see zq_layout.cmake for the table):
#
#   the libraries            libzq_uart.so, libzq_hidpos.so, libzq_device.so (versioned,
#                            with their links)
#   pkg-config files         zq_uart.pc, zq_hidpos.pc, zq_device.pc
#   the CMake package        find_package(zq_scanner): targets zq::zq_uart, zq::zq_hidpos,
#                            zq::zq_device
#   the public headers
#   the udev rule            for the USB scanner
#   the virtual scanner      zq_virtual_scanner, zq_run_with_virtual_scanner and the
#                            preload object libzq_virtual_hidraw.so
#   zqscan                   the command-line tool, and its man page in share/man/man1
#   the C API's man pages    share/man/man3: one page per public header (zq_device(3),
#                            zq_scanner(3), ...), made from the header at build time by
#                            tools/header_man.py (left out when no python3 is found)
#   the console demo         tree layout only: demo/linux/x64/zq_windows_hidpos
#   zqscand                  the scanner daemon, its man pages (sections 5, 7, 8), systemd
#                            units, sysusers entry and configuration file: installed by
#                            daemon/CMakeLists.txt (when ZQ_BUILD_DAEMON builds it)
#
# Of the programs and libraries, the install takes what the build made: after
# tools/run_demo.sh (which builds the demo, libzq_hidpos and the virtual scanner) the tree
# holds those, and the pkg-config files and CMake targets of the libraries not built are
# left out, so find_package(zq_scanner COMPONENTS uart) fails there instead of naming a
# file that is not there. A build that made no library at all is refused.
#
# The pkg-config files and the CMake package locate the tree relative to themselves, so it
# may be moved after installation. Included from the root CMakeLists.txt after every
# target is defined.
include(CMakePackageConfigHelpers)

set(zq_installed_libraries zq_uart zq_hidpos zq_device)
set(zq_built_check "")
foreach(zq_lib IN LISTS zq_installed_libraries)
    string(APPEND zq_built_check " \"$<TARGET_FILE:${zq_lib}>\"")
endforeach()
install(CODE "
set(zq_built FALSE)
foreach(zq_file ${zq_built_check})
    if(EXISTS \${zq_file})
        set(zq_built TRUE)
    endif()
endforeach()
if(NOT zq_built)
    message(FATAL_ERROR \"${CMAKE_BINARY_DIR} holds no built library: run cmake --build ${CMAKE_BINARY_DIR} first\")
endif()")
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/ DESTINATION ${ZQ_INSTALL_HEADERDIR}
    FILES_MATCHING PATTERN "zq_*.h")

# Per library: the library, its CMake targets file and its pkg-config file (with the
# library's own version), the last two removed again when the library was not built.
file(RELATIVE_PATH ZQ_PC_TO_PREFIX /prefix/${ZQ_INSTALL_PKGCONFIGDIR} /prefix)
string(REGEX REPLACE "/$" "" ZQ_PC_TO_PREFIX "${ZQ_PC_TO_PREFIX}")
file(RELATIVE_PATH ZQ_PC_HEADER_SUBDIR /prefix/${ZQ_INSTALL_INCLUDEDIR} /prefix/${ZQ_INSTALL_HEADERDIR})
if(NOT ZQ_PC_HEADER_SUBDIR STREQUAL "")
    set(ZQ_PC_HEADER_SUBDIR /${ZQ_PC_HEADER_SUBDIR})
endif()
foreach(zq_lib IN LISTS zq_installed_libraries)
    install(TARGETS ${zq_lib}
        EXPORT zq_scanner_${zq_lib}
        OPTIONAL
        LIBRARY DESTINATION ${ZQ_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${ZQ_INSTALL_HEADERDIR})
    install(EXPORT zq_scanner_${zq_lib}
        NAMESPACE zq::
        FILE zq_scanner_${zq_lib}_targets.cmake
        DESTINATION ${ZQ_INSTALL_CMAKEDIR})

    get_target_property(ZQ_PC_VERSION ${zq_lib} VERSION)
    set(ZQ_PC_NAME ${zq_lib})
    if(zq_lib STREQUAL "zq_uart")
        set(ZQ_PC_DESCRIPTION "Barcode scanner SDK: the scanner on a serial line")
    elseif(zq_lib STREQUAL "zq_device")
        set(ZQ_PC_DESCRIPTION "Barcode scanner SDK: any number of scanners, USB and serial, as handles")
    else()
        set(ZQ_PC_DESCRIPTION "Barcode scanner SDK: the USB scanner in HID-POS mode over hidraw")
    endif()
    configure_file(${CMAKE_CURRENT_LIST_DIR}/zq_library.pc.in
        ${CMAKE_BINARY_DIR}/pkgconfig/${zq_lib}.pc @ONLY)
    install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/${zq_lib}.pc DESTINATION ${ZQ_INSTALL_PKGCONFIGDIR})

    install(CODE "
if(NOT EXISTS \"$<TARGET_FILE:${zq_lib}>\")
    message(STATUS \"Not built, left out: ${zq_lib}\")
    file(GLOB zq_unbuilt
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${ZQ_INSTALL_CMAKEDIR}/zq_scanner_${zq_lib}_targets*.cmake\")
    file(REMOVE \${zq_unbuilt}
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${ZQ_INSTALL_PKGCONFIGDIR}/${zq_lib}.pc\")
endif()")
endforeach()

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zq_scannerConfig.cmake.in
    ${CMAKE_BINARY_DIR}/cmake/zq_scannerConfig.cmake
    INSTALL_DESTINATION ${ZQ_INSTALL_CMAKEDIR})
# The package's version is the SDK release (the project's version); a request is met by
# the same major version, no older than asked (or inside the range asked).
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/zq_scannerConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${CMAKE_BINARY_DIR}/cmake/zq_scannerConfig.cmake
    ${CMAKE_BINARY_DIR}/cmake/zq_scannerConfigVersion.cmake
    DESTINATION ${ZQ_INSTALL_CMAKEDIR})

install(FILES ${CMAKE_SOURCE_DIR}/contrib/udev/70-zq-scanner.rules DESTINATION ${ZQ_INSTALL_UDEVDIR})

# The virtual scanner. The installed launcher knows where the preload object lies
# relative to itself.
install(TARGETS zq_virtual_scanner OPTIONAL RUNTIME DESTINATION ${ZQ_INSTALL_BINDIR})
install(TARGETS zq_virtual_hidraw OPTIONAL LIBRARY DESTINATION ${ZQ_INSTALL_TOOLLIBDIR})
file(RELATIVE_PATH zq_bin_to_preload /prefix/${ZQ_INSTALL_BINDIR} /prefix/${ZQ_INSTALL_TOOLLIBDIR})
file(READ ${CMAKE_SOURCE_DIR}/tools/run_with_virtual_scanner.sh zq_launcher)
string(REPLACE [[installed_lib=""]]
    "installed_lib=\"\$here/${zq_bin_to_preload}/libzq_virtual_hidraw.so\""
    zq_launcher "${zq_launcher}")
set(zq_launcher_file ${CMAKE_BINARY_DIR}/tools/zq_run_with_virtual_scanner)
set(zq_launcher_old "")
if(EXISTS ${zq_launcher_file})
    file(READ ${zq_launcher_file} zq_launcher_old)
endif()
if(NOT zq_launcher_old STREQUAL zq_launcher)
    file(WRITE ${zq_launcher_file} "${zq_launcher}")
endif()
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/tools/run_with_virtual_scanner.sh)
install(PROGRAMS ${zq_launcher_file}
    DESTINATION ${ZQ_INSTALL_BINDIR})

# zqscan and its man page; the program finds the libraries relative to itself, so the
# installed tree may be moved.
file(RELATIVE_PATH zq_bin_to_libdir /prefix/${ZQ_INSTALL_BINDIR} /prefix/${ZQ_INSTALL_LIBDIR})
set_target_properties(zqscan PROPERTIES INSTALL_RPATH "$ORIGIN/${zq_bin_to_libdir}")
install(TARGETS zqscan OPTIONAL RUNTIME DESTINATION ${ZQ_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/tools/zqscan/zqscan.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(CODE "
if(NOT EXISTS \"$<TARGET_FILE:zqscan>\")
    message(STATUS \"Not built, left out: zqscan\")
    file(REMOVE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/man1/zqscan.1\")
endif()")

# The C API's manual pages, section 3: one per public header, made from the header.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
    file(GLOB zq_api_headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/include/zq_*.h)
    list(REMOVE_ITEM zq_api_headers ${CMAKE_SOURCE_DIR}/include/zq_export.h)
    set(zq_man3_names "")
    foreach(zq_header IN LISTS zq_api_headers)
        get_filename_component(zq_name ${zq_header} NAME_WE)
        list(APPEND zq_man3_names ${zq_name})
    endforeach()
    # The headers most applications use come first in SEE ALSO.
    set(zq_see_also zq_device zq_scanner zq_hidpos zq_uart)
    list(REMOVE_ITEM zq_man3_names ${zq_see_also})
    list(PREPEND zq_man3_names ${zq_see_also})
    list(JOIN zq_man3_names "," zq_see_also_arg)
    set(zq_man3_pages "")
    foreach(zq_name IN LISTS zq_man3_names)
        set(zq_page ${CMAKE_BINARY_DIR}/man/man3/${zq_name}.3)
        add_custom_command(OUTPUT ${zq_page}
            COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tools/header_man.py
                    --version ${PROJECT_VERSION} --see-also ${zq_see_also_arg}
                    ${CMAKE_SOURCE_DIR}/include/${zq_name}.h ${zq_page}
            DEPENDS ${CMAKE_SOURCE_DIR}/include/${zq_name}.h ${CMAKE_SOURCE_DIR}/tools/header_man.py
            COMMENT "Manual page ${zq_name}(3)"
            VERBATIM)
        list(APPEND zq_man3_pages ${zq_page})
    endforeach()
    add_custom_target(zq_man3 ALL DEPENDS ${zq_man3_pages})
    # OPTIONAL: a build of some targets only (tools/run_demo.sh) made no pages.
    install(FILES ${zq_man3_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 OPTIONAL)
else()
    message(STATUS "No python3: the C API's manual pages (section 3) are not made")
endif()

# The console demo belongs to the delivered tree only.
if(ZQ_INSTALL_LAYOUT STREQUAL "tree")
    install(TARGETS zq_windows_hidpos OPTIONAL RUNTIME DESTINATION ${ZQ_DEMO_RUN_DIR})
endif()
