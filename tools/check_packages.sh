#!/usr/bin/env bash
# Builds the Debian packages of debian/ and checks them on this machine, as a user gets
# them:
#   1. the packages, built with dpkg-buildpackage -b from a copy of the sources in a
#      temporary directory (the checkout and its build directories are not touched);
#   2. lintian: no error (warnings are printed);
#   3. installed with apt, then an example of examples/ built against the installed files
#      through pkg-config and through find_package(zq_scanner) (no build tree on any path)
#      and run against the virtual scanner of zq-scanner-tools;
#   4. purged: nothing of theirs is left.
# Installs what it needs (debhelper, lintian, ...) through tools/install_deps.sh. Needs
# root (or sudo), as it installs the packages system-wide, and refuses to start when one
# of them is installed already.
#   tools/check_packages.sh [work dir]   (default: a temporary directory, removed at the end)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
packages=(libzq-scanner1 libzq-scanner-dev zq-scanner-tools)

fail() {
    echo "check_packages: FAIL: $*" >&2
    exit 1
}
step() { echo "=== check_packages: $*"; }

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
for p in "${packages[@]}"; do
    if dpkg-query -W -f '${db:Status-Status}' "$p" 2>/dev/null | grep -qv '^not-installed$'; then
        fail "$p is installed on this machine already; purge it first"
    fi
done

"$root/tools/install_deps.sh" --demo debhelper dpkg-dev fakeroot lintian build-essential \
    pkg-config

if [ -n "${1:-}" ]; then
    work=$(mkdir -p "$1" && cd "$1" && pwd)
    rm -rf "${work:?}"/*
else
    work=$(mktemp -d)
fi
installed=0
cleanup() {
    if [ "$installed" = 1 ]; then
        DEBIAN_FRONTEND=noninteractive $sudo apt-get purge -y -qq "${packages[@]}" >/dev/null 2>&1 || true
    fi
    [ -n "${1:-}" ] || rm -rf "$work"
}
trap 'cleanup "${1:-}"' EXIT

# ---- 1. build ----
step "building the packages in $work"
mkdir -p "$work/src"
tar -C "$root" --exclude='./build*' --exclude=./.git --exclude=./debian/.debhelper \
    --exclude='./obj-*' -cf - . | tar -C "$work/src" -xf -
(cd "$work/src" && dpkg-buildpackage -us -uc -b -j"$(nproc)") >"$work/build.log" 2>&1 ||
    fail "dpkg-buildpackage failed: $(tail -n 30 "$work/build.log")"
changes=$(ls "$work"/zq-scanner_*.changes)
version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
debs=()
for p in "${packages[@]}"; do
    deb=$(ls "$work/${p}_${version}_"*.deb 2>/dev/null) || fail "no $p package of version $version"
    debs+=("$deb")
    echo "$(basename "$deb"):"
    dpkg-deb -c "$deb" | awk '{print "    " $6 ($7 ? " " $7 " " $8 : "")}'
done

# ---- 2. lintian ----
step "lintian"
lintian --fail-on error --tag-display-limit 0 "$changes" | tee "$work/lintian.log" ||
    fail "lintian reports errors"
if grep -q '^E:' "$work/lintian.log"; then fail "lintian reports errors"; fi

# ---- 3. install, build and run an example against the installed files ----
step "installing ${packages[*]}"
installed=1
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${debs[@]}" \
    >"$work/install.log" 2>&1 || fail "apt-get install failed: $(tail -n 20 "$work/install.log")"
declare -A owned
for p in "${packages[@]}"; do
    while IFS= read -r f; do owned[$f]=$p; done < <(dpkg-query -L "$p")
done
multiarch=$(dpkg-architecture -q DEB_HOST_MULTIARCH)
for f in "/usr/lib/$multiarch/libzq_hidpos.so.1" "/usr/lib/$multiarch/libzq_uart.so.1" \
    "/usr/lib/$multiarch/libzq_device.so.2" /usr/include/zq/zq_scanner.h \
    "/usr/lib/$multiarch/pkgconfig/zq_hidpos.pc" "/usr/lib/$multiarch/cmake/zq_scanner/zq_scannerConfig.cmake" \
    /usr/bin/zq_virtual_scanner /usr/bin/zq_run_with_virtual_scanner \
    "/usr/lib/$multiarch/zq/libzq_virtual_hidraw.so" /usr/lib/udev/rules.d/70-zq-scanner.rules; do
    if [ -z "${owned[$f]:-}" ] || [ ! -e "$f" ]; then fail "$f is not installed by the packages"; fi
done

# Nothing of a build tree or another prefix on the paths: the system's own directories only.
clean_env=(env -u PKG_CONFIG_PATH -u CMAKE_PREFIX_PATH -u LD_LIBRARY_PATH -u LD_PRELOAD
    -u ZQ_VIRTUAL_HIDRAW_LIB -u CPATH -u C_INCLUDE_PATH -u LIBRARY_PATH)
app=$work/app
mkdir -p "$app"
pc_libdir=$(realpath -m "$("${clean_env[@]}" pkg-config --variable=libdir zq_hidpos)")
[ "$pc_libdir" = "/usr/lib/$multiarch" ] ||
    fail "pkg-config finds zq_hidpos in $pc_libdir ($("${clean_env[@]}" pkg-config --path zq_hidpos))"
# shellcheck disable=SC2046
"${clean_env[@]}" cc -Wall -Werror -o "$app/hidpos_scan-pc" "$work/src/examples/hidpos_scan.c" \
    $("${clean_env[@]}" pkg-config --cflags --libs zq_hidpos) || fail "hidpos_scan does not build with pkg-config"
"${clean_env[@]}" cmake -S "$work/src/examples" -B "$app/cmake" >"$app/cmake.log" 2>&1 ||
    fail "the examples' find_package(zq_scanner) failed: $(tail -n 20 "$app/cmake.log")"
grep -q "zq_scanner_DIR:PATH=/usr/lib/$multiarch/cmake/zq_scanner$" "$app/cmake/CMakeCache.txt" ||
    fail "find_package found $(grep zq_scanner_DIR "$app/cmake/CMakeCache.txt")"
"${clean_env[@]}" cmake --build "$app/cmake" >"$app/build.log" 2>&1 ||
    fail "the examples do not build: $(tail -n 20 "$app/build.log")"
for program in "$app/hidpos_scan-pc" "$app/cmake/hidpos_scan" "$app/cmake/uart_scan" "$app/cmake/device_scan"; do
    [ -x "$program" ] || fail "$program was not built"
    lib=$(ldd "$program" | sed -n 's/.*libzq_[a-z]*\.so\.[0-9]* => \([^ ]*\).*/\1/p')
    case "$lib" in
        "/usr/lib/$multiarch/"libzq_*.so.[0-9]* | "/lib/$multiarch/"libzq_*.so.[0-9]*) ;;
        *) fail "$program loads '$lib'" ;;
    esac
done
for program in "$app/hidpos_scan-pc" "$app/cmake/hidpos_scan"; do
    got=$("${clean_env[@]}" zq_run_with_virtual_scanner "$program" 2.5 2>/dev/null) ||
        fail "$program failed: $got"
    case "$got" in
        *"trigger mode: 0"*"barcode type 3: ABC"*done) ;;
        *) fail "$program printed: $got" ;;
    esac
done
echo "hidpos_scan, built with pkg-config and with find_package, read barcodes from the virtual scanner"

# ---- 4. purge: nothing left ----
step "purging ${packages[*]}"
DEBIAN_FRONTEND=noninteractive $sudo apt-get purge -y -qq "${packages[@]}" >"$work/purge.log" 2>&1 ||
    fail "apt-get purge failed: $(tail -n 20 "$work/purge.log")"
installed=0
for p in "${packages[@]}"; do
    if dpkg-query -W -f '${db:Status-Status}' "$p" 2>/dev/null | grep -qv '^not-installed$'; then
        fail "$p is still known to dpkg after the purge"
    fi
done
for f in "${!owned[@]}"; do
    [ -e "$f" ] || [ -L "$f" ] || continue
    if [ -d "$f" ] && ! [ -L "$f" ]; then
        # A directory stays only while another package or other files use it.
        dpkg-query -S "$f" >/dev/null 2>&1 || [ -n "$(ls -A "$f")" ] ||
            fail "the purge left the empty directory $f"
    else
        fail "the purge left $f (from ${owned[$f]})"
    fi
done
echo "purged: no file of the packages is left"
step "the packages $version build, pass lintian, install, serve an application and purge cleanly"
