#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# `cmake --install build` right after tools/run_demo.sh: the demo's build makes only the demo,
# libzq_hidpos and the virtual scanner, and the install puts exactly those in the tree (with
# the headers, the udev rule and a CMake package and pkg-config files that name only what is
# there). Run on a copy of the sources, so the checkout's own build/ is not touched; the
# demo reads end of input at once and quits.
#   demo_install_test.sh <cmake> <source dir> <work dir>
set -euo pipefail
cmake=$1
source=$2
work=$3

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

rm -rf "$work"
mkdir -p "$work/src"
tar -C "$source" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$work/src" -xf -
# run_demo.sh calls cmake from the path; make it this one.
PATH=$(dirname "$cmake"):$PATH "$work/src/tools/run_demo.sh" </dev/null >"$work/demo.log" 2>&1 ||
    fail "run_demo.sh failed: $(tail -n 20 "$work/demo.log")"
grep -q '^quit' "$work/demo.log" || fail "the demo did not quit on end of input: $(tail -n 5 "$work/demo.log")"
[ ! -e "$work/src/build/lib/libzq_uart.so" ] || fail "the demo's build made libzq_uart; nothing is left out"

tree=$work/tree
"$cmake" --install "$work/src/build" --prefix "$tree" >"$work/install.log" 2>&1 ||
    fail "cmake --install after run_demo.sh failed: $(tail -n 20 "$work/install.log")"
for f in lib/libzq_hidpos.so lib/pkgconfig/zq_hidpos.pc include/zq_hidpos.h include/zq_uart.h \
    lib/cmake/zq_scanner/zq_scannerConfig.cmake demo/linux/x64/zq_windows_hidpos \
    bin/zq_virtual_scanner bin/zq_run_with_virtual_scanner lib/libzq_virtual_hidraw.so \
    contrib/udev/70-zq-scanner.rules; do
    [ -e "$tree/$f" ] || fail "the installed tree lacks $f"
done
for f in lib/libzq_uart.so lib/libzq_device.so lib/pkgconfig/zq_uart.pc lib/pkgconfig/zq_device.pc \
    bin/zqscan share/man/man1/zqscan.1 sbin/zqscand share/man/man8/zqscand.8 \
    contrib/systemd/zqscand.service contrib/sysusers.d/zqscand.conf contrib/zq/zqscand.conf; do
    [ ! -e "$tree/$f" ] || fail "the installed tree has $f, which the demo's build did not make"
done
! ls "$tree"/lib/cmake/zq_scanner/*zq_uart* "$tree"/lib/cmake/zq_scanner/*zq_device* 2>/dev/null ||
    fail "the CMake package names a library the tree lacks"
echo "installed after run_demo.sh: libzq_hidpos, the demo and the virtual scanner"

# The package offers what the tree has and refuses what it lacks.
find_package_meets() { # <find_package arguments...>: 0 when the request is met
    local dir
    dir=$(mktemp -d -p "$work")
    cat >"$dir/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.19)
project(request LANGUAGES NONE)
find_package(zq_scanner $* REQUIRED)
if(NOT TARGET zq::zq_hidpos OR TARGET zq::zq_uart OR TARGET zq::zq_device)
    message(FATAL_ERROR "targets do not match the tree")
endif()
EOF
    "$cmake" -S "$dir" -B "$dir/build" -DCMAKE_PREFIX_PATH="$tree" >/dev/null 2>&1
}
find_package_meets || fail "find_package(zq_scanner) failed on the demo's tree"
find_package_meets COMPONENTS hidpos || fail "find_package(zq_scanner COMPONENTS hidpos) failed"
! find_package_meets COMPONENTS uart || fail "find_package(zq_scanner COMPONENTS uart) was met"
! find_package_meets COMPONENTS hidpos device || fail "find_package(zq_scanner COMPONENTS device) was met"

# The examples' project builds what the tree allows, and the demo runs from the tree.
"$cmake" -S "$source/examples" -B "$work/examples" -DCMAKE_PREFIX_PATH="$tree" >/dev/null
"$cmake" --build "$work/examples" >/dev/null
[ -x "$work/examples/hidpos_scan" ] || fail "hidpos_scan was not built against the demo's tree"
got=$(cd "$tree/demo/linux/x64" && "$tree/bin/zq_run_with_virtual_scanner" ./zq_windows_hidpos \
    </dev/null 2>/dev/null)
case "$got" in
    *"scanner usb hidpos state:1"*quit*) ;;
    *) fail "the installed demo printed: $got" ;;
esac
echo "the demo's tree: find_package offers libzq_hidpos only; the example and the demo run"
