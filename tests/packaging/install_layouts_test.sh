#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Both install layouts as a packager or an application developer gets them:
#  - tree (the default): the build itself, installed into a fresh prefix;
#  - fhs: the same sources configured with -DZQ_INSTALL_LAYOUT=fhs in a build directory of
#    its own (kept between runs, so later runs only rebuild what changed), installed too.
# For each: the layout, one version everywhere (file names, pkg-config, the headers; the
# CMake package's release, its version rules and components), the examples built through find_package and through
# pkg-config, and hidpos_scan run against the virtual scanner through the installed
# launcher.
#   install_layouts_test.sh <cmake> <source dir> <build dir> <fhs build dir> <cc> <c++>
set -euo pipefail
cmake=$1
source=$2
build=$3
fhs_build=$4
cc=$5
cxx=$6

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

header_version() { # <header> <LIB>
    local v=""
    for part in MAJOR MINOR PATCH; do
        v+=$(sed -n "s/^#define ZQ_$2_VERSION_$part \([0-9]*\)$/\1/p" "$1").
    done
    echo "${v%.}"
}

# ---- the two trees ----
tree=$tmp/tree
"$cmake" --install "$build" --prefix "$tree" >/dev/null
# The daemon, where this build made it (ZQ_BUILD_DAEMON), in the fhs build too.
daemon=OFF
[ ! -e "$build/bin/zqscand" ] || daemon=ON
CC=$cc CXX=$cxx "$cmake" -G Ninja -S "$source" -B "$fhs_build" -DZQ_INSTALL_LAYOUT=fhs \
    -DZQ_BUILD_TESTS=OFF -DZQ_BUILD_BENCH=OFF -DZQ_BUILD_DAEMON=$daemon \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
"$cmake" --build "$fhs_build" >/dev/null
fhs=$tmp/fhs
"$cmake" --install "$fhs_build" --prefix "$fhs" >/dev/null
multiarch=$(cd "$fhs/lib" && ls -d *-linux-gnu* 2>/dev/null | head -n 1)
[ -n "$multiarch" ] || fail "the fhs tree has no multiarch library directory: $(ls "$fhs/lib")"

check_layout() { # <root> <paths that must exist...>
    local root=$1
    shift
    for f in "$@"; do
        [ -e "$root/$f" ] || fail "$root lacks $f"
    done
}
check_layout "$tree" lib/libzq_uart.so lib/libzq_hidpos.so include/zq_uart.h include/zq_hidpos.h \
    include/zq_scanner.h lib/pkgconfig/zq_uart.pc lib/cmake/zq_scanner/zq_scannerConfig.cmake \
    contrib/udev/70-zq-scanner.rules demo/linux/x64/zq_windows_hidpos bin/zq_virtual_scanner \
    bin/zq_run_with_virtual_scanner lib/libzq_virtual_hidraw.so bin/zqscan share/man/man1/zqscan.1
check_layout "$fhs" "lib/$multiarch/libzq_uart.so" "lib/$multiarch/libzq_hidpos.so" \
    include/zq/zq_uart.h include/zq/zq_hidpos.h include/zq/zq_scanner.h \
    "lib/$multiarch/pkgconfig/zq_uart.pc" "lib/$multiarch/cmake/zq_scanner/zq_scannerConfig.cmake" \
    lib/udev/rules.d/70-zq-scanner.rules bin/zq_virtual_scanner bin/zq_run_with_virtual_scanner \
    "lib/$multiarch/zq/libzq_virtual_hidraw.so" bin/zqscan share/man/man1/zqscan.1
for gone in demo contrib include/zq_uart.h lib/libzq_uart.so; do
    [ ! -e "$fhs/$gone" ] || fail "the fhs tree has $gone"
done
tree_daemon=(sbin/zqscand share/man/man8/zqscand.8 share/man/man5/zqscand.conf.5
    share/man/man7/zqscand.7 contrib/systemd/zqscand.service contrib/systemd/zqscand.socket
    contrib/sysusers.d/zqscand.conf contrib/zq/zqscand.conf)
fhs_daemon=(sbin/zqscand share/man/man8/zqscand.8 share/man/man5/zqscand.conf.5
    share/man/man7/zqscand.7 lib/systemd/system/zqscand.service lib/systemd/system/zqscand.socket
    lib/sysusers.d/zqscand.conf etc/zq/zqscand.conf)
if [ "$daemon" = ON ]; then
    check_layout "$tree" "${tree_daemon[@]}"
    check_layout "$fhs" "${fhs_daemon[@]}"
else
    for f in "${tree_daemon[@]}"; do [ ! -e "$tree/$f" ] || fail "$tree has $f, but no zqscand"; done
    for f in "${fhs_daemon[@]}"; do [ ! -e "$fhs/$f" ] || fail "$fhs has $f, but no zqscand"; done
fi
echo "layouts: tree and fhs (lib/$multiarch); zqscand: $daemon"

# The C API's manual pages: one per public header, naming every function it declares, in
# both trees (made only where the build found python3).
if command -v python3 >/dev/null 2>&1; then
    for header in "$source"/include/zq_*.h; do
        name=$(basename "$header" .h)
        [ "$name" != zq_export ] || continue
        for root in "$tree" "$fhs"; do
            page=$root/share/man/man3/$name.3
            [ -s "$page" ] || fail "$root lacks share/man/man3/$name.3"
            head -n 3 "$page" | grep -q "^\.TH ${name^^} 3 " || fail "$page has no title line"
            while read -r function; do
                grep -qF "$function(" "$page" || fail "$page does not declare $function"
            done < <(sed -n 's/.*ZQ_API [^(]*[ *]\([a-z_0-9]*\)(.*/\1/p' "$header")
        done
    done
    echo "manual pages: share/man/man3, one per header"
fi

# ---- per tree: versions, the package's version rules, the examples ----
find_package_meets() { # <root> <find_package arguments...>: 0 when the request is met
    # (then runs the CMake code in $after_find)
    local root=$1
    shift
    local dir
    dir=$(mktemp -d -p "$tmp")
    cat >"$dir/CMakeLists.txt" <<EOF2
cmake_minimum_required(VERSION 3.19)
project(request LANGUAGES NONE)
find_package(zq_scanner $* REQUIRED)
${after_find:-}
EOF2
    # Without a language CMake knows no multiarch directory to search; say it.
    "$cmake" -S "$dir" -B "$dir/build" -DCMAKE_PREFIX_PATH="$root" \
        -DCMAKE_LIBRARY_ARCHITECTURE="$multiarch" >"$tmp/request.log" 2>&1
}

for layout in tree fhs; do
    root=${!layout}
    if [ "$layout" = tree ]; then libdir=$root/lib; incdir=$root/include; else
        libdir=$root/lib/$multiarch; incdir=$root/include/zq; fi
    export PKG_CONFIG_PATH=$libdir/pkgconfig
    for lib in zq_uart zq_hidpos; do
        upper=$(echo "${lib#zq_}" | tr a-z A-Z)
        version=$(header_version "$incdir/$lib.h" "$upper")
        [ "$(pkg-config --modversion "$lib")" = "$version" ] ||
            fail "$layout: $lib.pc says $(pkg-config --modversion "$lib"), the header $version"
        [ -f "$libdir/lib$lib.so.$version" ] || fail "$layout: lib$lib.so.$version is missing"
        soname=$(readelf -d "$libdir/lib$lib.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
        [ "$soname" = "lib$lib.so.${version%%.*}" ] || fail "$layout: lib$lib.so has SONAME $soname"
        eval "${lib}_version=$version"
    done
    # The package's version is the SDK release, the Debian packages' version too; each
    # library's version is handed on beside it.
    release=$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' \
        "$(find "$root" -name zq_scannerConfigVersion.cmake)")
    debian=$(sed -n '1s/^[^ ]* (\([^)-]*\).*/\1/p' "$source/debian/changelog")
    [ "$release" = "$debian" ] || fail "$layout: the package is $release, debian/changelog $debian"
    IFS=. read -r major minor patch <<<"$release"
    # shellcheck disable=SC2154
    for request in "$release" "$major" "$release EXACT" "1.0.5" "$major.0...<$((major + 1)).0" \
        "$release COMPONENTS hidpos uart device" "$release COMPONENTS zq_hidpos zq_uart" \
        "$zq_hidpos_version COMPONENTS hidpos" "OPTIONAL_COMPONENTS nothing"; do
        # shellcheck disable=SC2086
        find_package_meets "$root" $request || fail "$layout: find_package(zq_scanner $request) failed"
    done
    for request in "$((major + 1))" "0.9" "$major.$minor.$((patch + 1))" "$major.$((minor + 1))" \
        "1.0.5 EXACT" "$major.0...$((major + 1)).0" "$((major + 1)).0...<$((major + 2)).0" \
        "$release COMPONENTS hidpos scanner"; do
        # shellcheck disable=SC2086
        ! find_package_meets "$root" $request || fail "$layout: find_package(zq_scanner $request) was met"
    done
    # shellcheck disable=SC2016
    after_find='foreach(c hidpos uart device)
    message(STATUS "${c} ${zq_scanner_${c}_VERSION} ${zq_scanner_${c}_FOUND}")
endforeach()
message(STATUS "libraries ${zq_scanner_LIBRARIES}")'
    find_package_meets "$root" "$release" || fail "$layout: find_package(zq_scanner $release) failed"
    after_find=""
    versions=$(grep -- '^-- ' "$tmp/request.log" | grep -E ' (hidpos|uart|device) |libraries')
    device_version=$(header_version "$incdir/zq_device.h" DEVICE)
    # shellcheck disable=SC2154
    [ "$versions" = "-- hidpos $zq_hidpos_version TRUE
-- uart $zq_uart_version TRUE
-- device $device_version TRUE
-- libraries zq_hidpos;zq_uart;zq_device" ] || fail "$layout: the package says: $versions"

    out=$tmp/examples-$layout
    "$cmake" -S "$source/examples" -B "$out" -DCMAKE_PREFIX_PATH="$root" \
        -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
    "$cmake" --build "$out" >/dev/null
    # shellcheck disable=SC2046
    "$cc" "$source/examples/hidpos_scan.c" -o "$out/hidpos_scan-pc" \
        $(pkg-config --cflags --libs zq_hidpos) -Wl,-rpath,"$(pkg-config --variable=libdir zq_hidpos)"
    for program in hidpos_scan hidpos_scan-pc; do
        got=$("$root/bin/zq_run_with_virtual_scanner" "$out/$program" 2.5 2>/dev/null)
        case "$got" in
            *"trigger mode: 0"*"barcode type 3: ABC"*done) ;;
            *) fail "$layout: $program printed: $got" ;;
        esac
    done
    # zqscan finds the installed libraries relative to itself.
    got=$("$root/bin/zq_run_with_virtual_scanner" "$root/bin/zqscan" get --hidpos trigger-mode 2>/dev/null)
    [ "$got" = 0 ] || fail "$layout: zqscan get --hidpos trigger-mode printed: $got"
    # So does zqscand, from sbin/.
    if [ "$daemon" = ON ]; then
        got=$(env -u LD_LIBRARY_PATH "$root/sbin/zqscand" --version 2>&1) ||
            fail "$layout: zqscand --version failed: $got"
        [ "$got" = "zqscand $release (libzq_device $device_version)" ] ||
            fail "$layout: zqscand --version printed: $got"
        lib=$(env -u LD_LIBRARY_PATH ldd "$root/sbin/zqscand" |
            sed -n 's/.*libzq_device\.so\.[0-9]* => \([^ ]*\).*/\1/p')
        lib=$(realpath -m "$lib")
        case "$lib" in
            "$(realpath "$libdir")"/libzq_device.so.*) ;;
            *) fail "$layout: zqscand loads '$lib'" ;;
        esac
    fi
    echo "$layout: release $release; versions uart $zq_uart_version, hidpos $zq_hidpos_version; examples built and run"
done
