#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the tree's formatting (tools/check_format.sh), then builds and runs every test: a
# plain build (g++), a Release build (g++, -O3: the libraries, tools and demo; with
# ZQ_RELEASE_TESTS=1 also the tests and benchmarks, and the tests run), an ASan+UBSan build
# and a TSan build (clang++). Pick builds with
# ZQ_TEST_BUILDS, e.g. ZQ_TEST_BUILDS=plain. ctest runs the tests in parallel
# (ZQ_TEST_JOBS at once, default: the number of cores, at least 2); tests that share
# something (the real-kernel tier's qemu cache) hold a resource lock. The ASan build also
# runs each fuzz target of tests/fuzz for a short fixed time (ctest label "fuzz"); after
# the plain build, tools/check_packages.sh builds, installs and purges the Debian packages
# (as root only; SDK packages installed already are saved and installed again).
# A failing build or test suite stops the run; a formatting or package check that fails
# is reported and fails the run at its end, after the builds.
set -euo pipefail
cd "$(dirname "$0")/.."

# The real-kernel tier boots a guest under qemu and needs these on top; the launcher tests
# run the application under strace too; the Python package's tests need pytest, and pip to
# build it; the formatting check needs clang-format 14; the examples' test builds and runs
# the GLib main loop example (glib_scan) with GLib's headers; the scanner service builds
# with nlohmann-json and libsystemd, and its tests talk to it through socat too, start it
# with systemd-socket-activate and check its units, user and manual pages with
# systemd-analyze, systemd-sysusers and groff; its web front end builds with libwebsockets on
# libuv, and its tests use python3-websocket, openssl (a test certificate) and headless
# Chromium through Selenium; its MQTT bridge builds with libmosquitto, and its tests talk to
# a mosquitto broker with mosquitto_sub and paho-mqtt; its metrics build with
# libmicrohttpd.
tools/install_deps.sh qemu-system-x86 busybox-static cpio kmod xxd strace python3-pytest python3-pip \
    clang-format-14 libglib2.0-dev nlohmann-json3-dev libsystemd-dev pkg-config socat systemd \
    groff-base libwebsockets-dev libuv1-dev python3-websocket python3-selenium chromium \
    chromium-driver openssl libmosquitto-dev mosquitto mosquitto-clients python3-paho-mqtt \
    libmicrohttpd-dev

failed=()
echo "=== formatting (tools/check_format.sh)"
tools/check_format.sh || failed+=("tools/check_format.sh")

jobs=$(nproc)
test_jobs=${ZQ_TEST_JOBS:-$((jobs < 2 ? 2 : jobs))}
for build in ${ZQ_TEST_BUILDS:-plain release asan tsan}; do
    run_tests=1
    type=RelWithDebInfo
    tests=ON
    case "$build" in
        plain) dir=build; cc=gcc; cxx=g++; sanitize=""; fuzz=OFF ;;
        release)
            dir="build-release"; cc=gcc; cxx=g++; sanitize=""; fuzz=OFF; type=Release
            run_tests=${ZQ_RELEASE_TESTS:-0}
            [ "$run_tests" = 1 ] || tests=OFF
            ;;
        asan) dir="build-asan"; cc=clang; cxx=clang++; sanitize=address; fuzz=ON ;;
        tsan) dir="build-tsan"; cc=clang; cxx=clang++; sanitize=thread; fuzz=OFF ;;
        *) echo "unknown build: $build" >&2; exit 2 ;;
    esac
    echo "=== $build build ($dir, $type)"
    CC=$cc CXX=$cxx cmake -G Ninja -S . -B "$dir" -DCMAKE_BUILD_TYPE=$type \
        -DZQ_SANITIZE="$sanitize" -DZQ_BUILD_FUZZ=$fuzz -DZQ_SKIP_TEST_DIRS="${ZQ_SKIP_TEST_DIRS:-}" \
        -DZQ_BUILD_TESTS=$tests -DZQ_BUILD_BENCH=$tests >/dev/null
    cmake --build "$dir" -j "$jobs"
    if [ "$run_tests" = 1 ]; then
        (cd "$dir" && ctest -j "$test_jobs" --output-on-failure --timeout 900)
    else
        echo "=== $build build: built without its tests (ZQ_RELEASE_TESTS=1 builds and runs them)"
    fi
    if [ "$build" = plain ]; then
        # The Debian packages, installed system-wide and purged again: root only.
        if [ "$(id -u)" -ne 0 ]; then
            echo "=== skipped: tools/check_packages.sh (the Debian packages) installs packages; run as root"
        else
            status=0
            tools/check_packages.sh || status=$?
            if [ "$status" = 77 ]; then
                echo "=== skipped: tools/check_packages.sh could not run here (see above); going on"
            elif [ "$status" != 0 ]; then
                failed+=("tools/check_packages.sh")
                echo "=== tools/check_packages.sh failed; going on with the other builds"
            fi
        fi
    fi
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "=== failed: ${failed[*]}" >&2
    exit 1
fi
