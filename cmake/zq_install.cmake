# The delivered tree, as `cmake --install <build> --prefix <root>` lays it out:
#
#   lib/                     libzq_uart.so, libzq_hidpos.so (versioned, with their links)
#   lib/pkgconfig/           zq_uart.pc, zq_hidpos.pc
#   lib/cmake/zq_scanner/    find_package(zq_scanner): targets zq::zq_uart, zq::zq_hidpos
#   include/                 the public headers
#   demo/linux/x64/          zq_windows_hidpos, which loads ../../../lib/libzq_hidpos.so
#   contrib/udev/            the udev rule for the USB scanner
#
# The layout is fixed (lib/, not a multiarch directory), since the demo reaches the
# libraries through a relative path. The pkg-config files and the CMake package locate the
# tree relative to themselves, so it may be moved after installation.
# Included from the root CMakeLists.txt after the library targets are defined.
include(CMakePackageConfigHelpers)

set(ZQ_INSTALL_LIBDIR lib)
set(ZQ_INSTALL_INCLUDEDIR include)
set(ZQ_INSTALL_CMAKEDIR ${ZQ_INSTALL_LIBDIR}/cmake/zq_scanner)

set(zq_installed_libraries "")
foreach(zq_lib zq_uart zq_hidpos)
    if(TARGET ${zq_lib})
        list(APPEND zq_installed_libraries ${zq_lib})
    endif()
endforeach()

install(TARGETS ${zq_installed_libraries}
    EXPORT zq_scanner_targets
    LIBRARY DESTINATION ${ZQ_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${ZQ_INSTALL_INCLUDEDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/ DESTINATION ${ZQ_INSTALL_INCLUDEDIR}
    FILES_MATCHING PATTERN "zq_*.h")
install(EXPORT zq_scanner_targets
    NAMESPACE zq::
    FILE zq_scanner_targets.cmake
    DESTINATION ${ZQ_INSTALL_CMAKEDIR})

# One pkg-config file per library, with the library's own version.
foreach(zq_lib IN LISTS zq_installed_libraries)
    get_target_property(ZQ_PC_VERSION ${zq_lib} VERSION)
    set(ZQ_PC_NAME ${zq_lib})
    if(zq_lib STREQUAL "zq_uart")
        set(ZQ_PC_DESCRIPTION "Barcode scanner SDK: the scanner on a serial line")
    else()
        set(ZQ_PC_DESCRIPTION "Barcode scanner SDK: the USB scanner in HID-POS mode over hidraw")
    endif()
    configure_file(${CMAKE_CURRENT_LIST_DIR}/zq_library.pc.in
        ${CMAKE_BINARY_DIR}/pkgconfig/${zq_lib}.pc @ONLY)
    install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/${zq_lib}.pc
        DESTINATION ${ZQ_INSTALL_LIBDIR}/pkgconfig)
endforeach()

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zq_scannerConfig.cmake.in
    ${CMAKE_BINARY_DIR}/cmake/zq_scannerConfig.cmake
    INSTALL_DESTINATION ${ZQ_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/zq_scannerConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${CMAKE_BINARY_DIR}/cmake/zq_scannerConfig.cmake
    ${CMAKE_BINARY_DIR}/cmake/zq_scannerConfigVersion.cmake
    DESTINATION ${ZQ_INSTALL_CMAKEDIR})

install(FILES ${CMAKE_SOURCE_DIR}/contrib/udev/70-zq-scanner.rules DESTINATION contrib/udev)
