#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# First command on a fresh machine (Debian 12): installs what the build needs, builds the
# demo, the libraries and the virtual scanner in build/ (nothing else: tests, benchmarks
# and the real-kernel tier are left to tools/run_tests.sh), and runs the console demo
# zq_windows_hidpos from its run directory against the virtual scanner on a virtual
# /dev/hidraw0. No hardware is needed.
#
#   tools/run_demo.sh
#
# In the demo, type a key and Enter: a starts decoding (a barcode "ABC" about once a
# second), b stops it, ? shows every key, q quits. From another terminal,
# kill -USR1 <pid> unplugs the virtual scanner and kill -USR2 <pid> plugs it in again.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install_deps.sh --demo

# A build directory made here leaves the tests and benchmarks out; one that exists already
# keeps its configuration (tools/run_tests.sh turns them on again).
if [ ! -f build/CMakeCache.txt ]; then
    cmake -S . -B build -G Ninja -DZQ_BUILD_TESTS=OFF -DZQ_BUILD_BENCH=OFF -DZQ_BUILD_DAEMON=OFF
fi
cmake --build build --parallel "$(nproc)" \
    --target zq_windows_hidpos zq_hidpos zq_virtual_hidraw zq_virtual_scanner

root=$(pwd)
cd build/demo/linux/x64
echo
echo "Running zq_windows_hidpos (pid $$) in $(pwd) against the virtual scanner."
echo "Unplug: kill -USR1 $$   plug in again: kill -USR2 $$"
echo
ZQ_VIRTUAL_HIDRAW_LIB=$root/build/lib/libzq_virtual_hidraw.so \
    exec "$root/tools/run_with_virtual_scanner.sh" ./zq_windows_hidpos
