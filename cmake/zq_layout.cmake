# SPDX-License-Identifier: MIT
# Where `cmake --install` puts each kind of file (paths relative to the prefix), for the
# two layouts of ZQ_INSTALL_LAYOUT:
#
#                        tree (the default)          fhs
#   libraries            lib/                        <libdir> (GNUInstallDirs; multiarch on Debian)
#   public headers       include/                    include/zq/
#   pkg-config files     lib/pkgconfig/              <libdir>/pkgconfig/
#   CMake package        lib/cmake/zq_scanner/       <libdir>/cmake/zq_scanner/
#   udev rule            contrib/udev/               lib/udev/rules.d/
#   virtual scanner      bin/ (program, launcher),   bin/ (program, launcher),
#                        lib/ (preload object)       <libdir>/zq/ (preload object)
#   console demo         demo/linux/x64/             not installed
#   zqscan               bin/, share/man/man1/       bin/, share/man/man1/
#   zqscand              sbin/, share/man/man5,7,8/  sbin/, share/man/man5,7,8/
#   its systemd units    contrib/systemd/            lib/systemd/system/ (ZQ_INSTALL_SYSTEMDUNITDIR)
#   its sysusers entry   contrib/sysusers.d/         lib/sysusers.d/
#   its configuration    contrib/zq/                 <sysconfdir>/zq/ (/etc/zq for the packages)
#
# The tree's layout is fixed (lib/, not a multiarch directory), since the demo reaches the
# libraries through ../../../lib/. Included from the root CMakeLists.txt before the
# library targets are defined.
if(ZQ_INSTALL_LAYOUT STREQUAL "fhs")
    # GNUInstallDirs picks the multiarch directory only for the prefix /usr; a distribution
    # layout wants it whatever the prefix given at install time.
    if(NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR} AND CMAKE_LIBRARY_ARCHITECTURE)
        set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "object code libraries")
    endif()
    include(GNUInstallDirs)
    set(ZQ_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR})
    set(ZQ_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
    set(ZQ_INSTALL_HEADERDIR ${CMAKE_INSTALL_INCLUDEDIR}/zq)
    set(ZQ_INSTALL_BINDIR ${CMAKE_INSTALL_BINDIR})
    set(ZQ_INSTALL_TOOLLIBDIR ${CMAKE_INSTALL_LIBDIR}/zq)
    set(ZQ_INSTALL_UDEVDIR lib/udev/rules.d)
    set(ZQ_INSTALL_SBINDIR ${CMAKE_INSTALL_SBINDIR})
    set(zq_default_unitdir lib/systemd/system)
    set(ZQ_INSTALL_SYSUSERSDIR lib/sysusers.d)
    set(ZQ_INSTALL_DAEMON_CONFDIR ${CMAKE_INSTALL_SYSCONFDIR}/zq)
else()
    include(GNUInstallDirs)
    set(ZQ_INSTALL_LIBDIR lib)
    set(ZQ_INSTALL_INCLUDEDIR include)
    set(ZQ_INSTALL_HEADERDIR include)
    set(ZQ_INSTALL_BINDIR bin)
    set(ZQ_INSTALL_TOOLLIBDIR lib)
    set(ZQ_INSTALL_UDEVDIR contrib/udev)
    set(ZQ_INSTALL_SBINDIR sbin)
    set(zq_default_unitdir contrib/systemd)
    set(ZQ_INSTALL_SYSUSERSDIR contrib/sysusers.d)
    set(ZQ_INSTALL_DAEMON_CONFDIR contrib/zq)
endif()
# A distribution whose units live elsewhere than below the prefix says where (Debian 12:
# /lib/systemd/system, see debian/rules); empty: the layout's place.
set(ZQ_INSTALL_SYSTEMDUNITDIR "" CACHE PATH "where the systemd units go (empty: the layout's place)")
if(ZQ_INSTALL_SYSTEMDUNITDIR STREQUAL "")
    set(ZQ_INSTALL_SYSTEMDUNITDIR ${zq_default_unitdir})
endif()
# The demo runs from a directory three levels below the root of the tree and finds the
# libraries in ../../../lib: in the build tree <build>/demo/linux/x64 next to <build>/lib,
# in the installed tree <prefix>/demo/linux/x64 next to <prefix>/lib.
set(ZQ_DEMO_RUN_DIR demo/linux/x64)
set(ZQ_INSTALL_PKGCONFIGDIR ${ZQ_INSTALL_LIBDIR}/pkgconfig)
set(ZQ_INSTALL_CMAKEDIR ${ZQ_INSTALL_LIBDIR}/cmake/zq_scanner)
