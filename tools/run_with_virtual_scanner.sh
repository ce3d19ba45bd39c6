#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a program against a virtual HID-POS scanner on /dev/hidraw0 (vendor 9901, product
# 0305) that sends a barcode about once a second while decoding is on.
#   run_with_virtual_scanner.sh <program> [args...]
#
# The program may be a wrapper (env, sh -c, a script, strace -f): the preload object stays
# in LD_PRELOAD for every program started below, and the virtual scanner comes to life in
# the process that first looks for a hidraw node or for uevents, normally the one
# application, so the tree has one virtual scanner. That process prints its pid on stderr
# ("the virtual scanner lives in pid <pid> (<name>)"), and while it runs:
#   kill -USR1 <pid>   unplugs the scanner      kill -USR2 <pid>   plugs it in again
# An application that uses SIGUSR1 or SIGUSR2 itself keeps them with a control FIFO:
#   ZQ_VIRTUAL_SCANNER_CONTROL=/tmp/zq.ctl run_with_virtual_scanner.sh <program> [args...]
#   echo unplug > /tmp/zq.ctl   unplugs the scanner   echo plug > /tmp/zq.ctl   plugs it in
# (the FIFO is made if missing; the virtual scanner then installs no signal handler).
# Settings sent with save flag 1 survive the replug; ZQ_VIRTUAL_SCANNER_STATE=<file> keeps
# them across runs too.
#
# The preload object is looked for in $ZQ_VIRTUAL_HIDRAW_LIB, next to an installed
# launcher, then in lib/ of the build directories next to this script (build/ first;
# sanitizer builds are skipped, as their objects cannot be preloaded into an
# uninstrumented program).
set -eu
if [ "$#" -lt 1 ]; then
    echo "usage: $0 <program> [args...]" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
# Set when installed: the preload object relative to the launcher's directory.
installed_lib=""
lib=${ZQ_VIRTUAL_HIDRAW_LIB:-}
if [ -z "$lib" ] && [ -n "$installed_lib" ] && [ -f "$installed_lib" ]; then
    lib=$installed_lib
fi
if [ -z "$lib" ]; then
    for candidate in "$here"/../build/lib/libzq_virtual_hidraw.so \
        "$here"/../build*/lib/libzq_virtual_hidraw.so "$here"/../lib/libzq_virtual_hidraw.so; do
        case $candidate in *asan* | *tsan*) continue ;; esac
        if [ -f "$candidate" ]; then
            lib=$candidate
            break
        fi
    done
fi
if [ -z "$lib" ] || [ ! -f "$lib" ]; then
    echo "$0: libzq_virtual_hidraw.so not found; build it or set ZQ_VIRTUAL_HIDRAW_LIB" >&2
    exit 2
fi
lib=$(cd "$(dirname "$lib")" && pwd)/$(basename "$lib")
echo "virtual scanner 9901:0305 on /dev/hidraw0 for $1 and the programs it starts;" \
    "the process that uses it prints its pid" >&2
ZQ_VIRTUAL_SCANNER=1 ZQ_VIRTUAL_SCANNER_ANNOUNCE=1 LD_PRELOAD="$lib${LD_PRELOAD:+:$LD_PRELOAD}" exec "$@"
