#!/bin/sh
# Runs a program against a virtual HID-POS scanner on /dev/hidraw0 (vendor 9901, product
# 0305) that sends a barcode about once a second while decoding is on.
#   tools/run_with_virtual_scanner.sh <program> [args...]
# The preload object is looked for in $ZQ_VIRTUAL_HIDRAW_LIB, then in lib/ of the build
# directories next to this script (build/ first; sanitizer builds are skipped, as their
# objects cannot be preloaded into an uninstrumented program). While the program runs:
#   kill -USR1 <pid>   unplugs the scanner      kill -USR2 <pid>   plugs it in again
set -eu
if [ "$#" -lt 1 ]; then
    echo "usage: $0 <program> [args...]" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
lib=${ZQ_VIRTUAL_HIDRAW_LIB:-}
if [ -z "$lib" ]; then
    for candidate in "$here"/../build/lib/libzq_virtual_hidraw.so "$here"/../build*/lib/libzq_virtual_hidraw.so \
        "$here"/../lib/libzq_virtual_hidraw.so; do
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
ZQ_VIRTUAL_SCANNER=1 LD_PRELOAD="$lib${LD_PRELOAD:+:$LD_PRELOAD}" exec "$@"
