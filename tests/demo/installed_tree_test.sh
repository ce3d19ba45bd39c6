#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The delivered tree as an application developer gets it: installs the build into a fresh
# prefix, checks its layout, builds a small C program against each library through
# pkg-config and through find_package and runs it, and runs the installed demo from its
# directory against the virtual scanner.
#   installed_tree_test.sh <cmake> <build dir> <cc> <c++> [address|thread]
set -euo pipefail
cmake=$1
build=$2
cc=$3
cxx=$4
sanitize=${5:-}

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
root=$tmp/zq
"$cmake" --install "$build" --prefix "$root" >/dev/null

for f in lib/libzq_uart.so lib/libzq_hidpos.so \
    lib/pkgconfig/zq_uart.pc lib/pkgconfig/zq_hidpos.pc \
    lib/cmake/zq_scanner/zq_scannerConfig.cmake lib/cmake/zq_scanner/zq_scannerConfigVersion.cmake \
    include/zq_scanner.h include/zq_uart.h include/zq_hidpos.h include/zq_export.h \
    demo/linux/x64/zq_windows_hidpos contrib/udev/70-zq-scanner.rules \
    bin/zq_virtual_scanner bin/zq_run_with_virtual_scanner lib/libzq_virtual_hidraw.so; do
    [ -e "$root/$f" ] || fail "the installed tree lacks $f"
done
for lib in zq_uart zq_hidpos; do
    soname=$(readelf -d "$root/lib/lib$lib.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [ "$soname" = "lib$lib.so.1" ] || fail "lib$lib.so has SONAME '$soname'"
    [ -e "$root/lib/$soname" ] || fail "the installed tree lacks lib/$soname"
done

# A sanitized library needs its runtime in the program; the C++ driver brings all of it.
compiler=$cc
flags=()
case "$sanitize" in
    address) compiler=$cxx; flags=(-fsanitize=address,undefined) ;;
    thread) compiler=$cxx; flags=(-fsanitize=thread) ;;
esac

mkdir -p "$tmp/app"
for lib in zq_uart zq_hidpos; do
    cat >"$tmp/app/$lib.c" <<EOF
#include <stdio.h>
#include <$lib.h>

int main(void) {
    char version[64] = {0};
    if (zq_scanner_get_version(version, sizeof version) < 0) return 1;
    printf("$lib %s\\n", version);
    return 0;
}
EOF
done

export PKG_CONFIG_PATH=$root/lib/pkgconfig
for lib in zq_uart zq_hidpos; do
    version=$(pkg-config --modversion "$lib")
    # shellcheck disable=SC2046
    "$compiler" "${flags[@]}" -x c "$tmp/app/$lib.c" -x none -o "$tmp/app/$lib-pc" \
        $(pkg-config --cflags --libs "$lib") -Wl,-rpath,"$(pkg-config --variable=libdir "$lib")"
    out=$("$tmp/app/$lib-pc")
    case "$out" in
        "$lib $version["*"]") echo "pkg-config: $out" ;;
        *) fail "the program built through pkg-config printed '$out' (version $version)" ;;
    esac
done

cat >"$tmp/app/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(zq_app LANGUAGES C CXX)
find_package(zq_scanner 1.0.3 REQUIRED)
foreach(lib zq_uart zq_hidpos)
    add_executable(${lib}-cmake ${lib}.c)
    target_link_libraries(${lib}-cmake PRIVATE zq::${lib})
    set_target_properties(${lib}-cmake PROPERTIES LINKER_LANGUAGE ${ZQ_APP_LINKER_LANGUAGE})
endforeach()
EOF
linker_language=C
[ -n "$sanitize" ] && linker_language=CXX
"$cmake" -S "$tmp/app" -B "$tmp/app/build" -DCMAKE_PREFIX_PATH="$root" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_C_FLAGS="${flags[*]:-}" -DCMAKE_EXE_LINKER_FLAGS="${flags[*]:-}" \
    -DZQ_APP_LINKER_LANGUAGE=$linker_language >/dev/null
"$cmake" --build "$tmp/app/build" >/dev/null
for lib in zq_uart zq_hidpos; do
    out=$("$tmp/app/build/$lib-cmake")
    case "$out" in
        "$lib $(pkg-config --modversion "$lib")["*"]") echo "find_package: $out" ;;
        *) fail "the program built through find_package printed '$out'" ;;
    esac
done

# The installed demo, from its run directory, finds lib/ three levels up.
preload=$build/lib/libzq_virtual_hidraw.so
[ -f "$preload" ] || fail "$preload is missing"
version=$(pkg-config --modversion zq_hidpos)
out=$(cd "$root/demo/linux/x64" &&
    printf 'q' | ZQ_VIRTUAL_SCANNER=1 LD_PRELOAD=$preload \
        ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 \
        ./zq_windows_hidpos |
    tr -d '\r')
first=$(printf '%s\n' "$out" | head -n 2 | tr '\n' '|')
last=$(printf '%s\n' "$out" | tail -n 1)
case "$first" in
    "windows zq usb hidpos demo ver:$version["*"]|scanner usb hidpos state:1|") ;;
    *) fail "the installed demo started with '$first'" ;;
esac
[ "$last" = "quit" ] || fail "the installed demo ended with '$last'"
echo "installed demo: ${first%|}"
