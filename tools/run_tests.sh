#!/usr/bin/env bash
# Builds and runs every test: a plain build (g++), an ASan+UBSan build and a TSan build
# (clang++). Pick builds with ZQ_TEST_BUILDS, e.g. ZQ_TEST_BUILDS=plain. The ASan build also
# runs each fuzz target of tests/fuzz for a short fixed time (ctest label "fuzz"); after the
# plain build, tools/check_packages.sh builds, installs and purges the Debian packages (as
# root only).
set -euo pipefail
cd "$(dirname "$0")/.."

# The real-kernel tier boots a guest under qemu and needs these on top; the launcher tests
# run the application under strace too; the Python package's tests need pytest, and pip to
# build it.
tools/install_deps.sh qemu-system-x86 busybox-static cpio kmod xxd strace python3-pytest python3-pip

jobs=$(nproc)
for build in ${ZQ_TEST_BUILDS:-plain asan tsan}; do
    case "$build" in
        plain) dir=build; cc=gcc; cxx=g++; sanitize=""; fuzz=OFF ;;
        asan) dir=build-asan; cc=clang; cxx=clang++; sanitize=address; fuzz=ON ;;
        tsan) dir=build-tsan; cc=clang; cxx=clang++; sanitize=thread; fuzz=OFF ;;
        *) echo "unknown build: $build" >&2; exit 2 ;;
    esac
    echo "=== $build build ($dir)"
    CC=$cc CXX=$cxx cmake -G Ninja -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DZQ_SANITIZE="$sanitize" -DZQ_BUILD_FUZZ=$fuzz -DZQ_SKIP_TEST_DIRS="${ZQ_SKIP_TEST_DIRS:-}" \
        -DZQ_BUILD_TESTS=ON -DZQ_BUILD_BENCH=ON >/dev/null
    cmake --build "$dir" -j "$jobs"
    (cd "$dir" && ctest --output-on-failure --timeout 900)
    if [ "$build" = plain ]; then
        # The Debian packages, installed system-wide and purged again: root only.
        if [ "$(id -u)" -eq 0 ]; then
            tools/check_packages.sh
        else
            echo "=== skipped: tools/check_packages.sh (the Debian packages) installs packages; run as root"
        fi
    fi
done
