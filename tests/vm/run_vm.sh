#!/bin/bash
# SPDX-License-Identifier: MIT
# Boots the test VM with guest programs and collects their PASS / FAIL lines.
#
#   run_vm.sh [--cache DIR] [--timeout SECONDS] [--build-image] [--log FILE]
#             [--with EXECUTABLE]... PROGRAM...
#
# Each PROGRAM (a host executable) is copied into a second initramfs archive together with
# the shared libraries that ldd finds for it and the loader; the archive is appended to the
# cached base initramfs (build_image.sh) and the kernel is booted under qemu with software
# emulation. The guest's /init sets up the scanner gadget (unbound) and runs the programs
# one after another with LD_LIBRARY_PATH=/test/lib, ZQ_GADGET (configfs directory of the
# gadget) and ZQ_UDC (the UDC name to write to $ZQ_GADGET/UDC; ZQ_UDC2 names a second one)
# in the environment, then powers off. The serial console is copied to stdout as it comes.
#
# A program reports one line per case, "PASS name" or "FAIL name: reason", and exits 0 only
# when all of its cases passed. An EXECUTABLE given with --with is copied to /test/bin the
# same way, with its libraries, but not run: a program that a guest program starts.
#
# Exit status: 0 every program exited 0, printed at least one PASS and no FAIL; 77 qemu or
# the image cannot be had here (skipped); 1 anything else, including the overall time-out.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cache=${ZQ_VM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zq-vm}
timeout_s=${ZQ_VM_TIMEOUT:-420}
build_image=0
log_file=""
programs=()
extras=()

usage() {
    sed -n '2,4p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

while (($#)); do
    case "$1" in
    --cache) cache=$2; shift 2 ;;
    --timeout) timeout_s=$2; shift 2 ;;
    --build-image) build_image=1; shift ;;
    --log) log_file=$2; shift 2 ;;
    --with) extras+=("$2"); shift 2 ;;
    -h | --help) usage ;;
    --) shift; programs+=("$@"); break ;;
    -*) usage ;;
    *) programs+=("$1"); shift ;;
    esac
done
((${#programs[@]})) || usage

say() { echo "run_vm: $*"; }
skip() {
    say "SKIP: $*"
    exit 77
}

qemu=${ZQ_VM_QEMU:-qemu-system-x86_64}
command -v "$qemu" >/dev/null 2>&1 || skip "$qemu not found (Debian package qemu-system-x86)"
for tool in cpio ldd timeout; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool not found"
done

if ((build_image)); then
    "$here/build_image.sh" "$cache"
    rc=$?
    ((rc == 77)) && skip "no VM image (see above)"
    ((rc == 0)) || {
        say "build_image.sh failed ($rc)"
        exit 1
    }
fi
[[ -f $cache/vmlinuz && -f $cache/initramfs.cpio ]] || skip "no VM image in $cache (run build_image.sh)"

work=$(mktemp -d "${TMPDIR:-/tmp}/zq-vm-run.XXXXXX")
trap 'rm -rf "$work"' EXIT

# ---- the payload: programs, their shared libraries and the loader --------------------
payload=$work/payload
mkdir -p "$payload/test/bin" "$payload/test/lib" "$payload/lib64"

copy_deps() {
    local elf=$1 line lib
    # "libx.so.1 => /path/libx.so.1 (0x...)" and "/lib64/ld-linux-x86-64.so.2 (0x...)"
    while read -r line; do
        case "$line" in
        *" => "/*)
            lib=${line#* => }
            lib=${lib%% (*}
            [[ -f $payload/test/lib/$(basename "$lib") ]] || cp -L "$lib" "$payload/test/lib/"
            ;;
        /*)
            lib=${line%% (*}
            [[ -f $payload$lib ]] || { mkdir -p "$payload$(dirname "$lib")" && cp -L "$lib" "$payload$lib"; }
            ;;
        *"not found"*)
            say "missing library for $elf: $line"
            return 1
            ;;
        esac
    done < <(ldd "$elf" 2>/dev/null || true)
}

{
    echo '#!/bin/sh'
    echo 'export LD_LIBRARY_PATH=/test/lib'
    echo 'status=0'
} >"$payload/test/run"
for program in "${programs[@]}"; do
    [[ -x $program ]] || {
        say "not an executable: $program"
        exit 1
    }
    name=$(basename "$program")
    cp -L "$program" "$payload/test/bin/$name"
    copy_deps "$program" || exit 1
    cat >>"$payload/test/run" <<EOF
echo "VM: start $name"
/test/bin/$name
rc=\$?
echo "VM: exit $name \$rc"
[ \$rc = 0 ] || status=1
EOF
done
for extra in "${extras[@]}"; do
    [[ -x $extra ]] || {
        say "not an executable: $extra"
        exit 1
    }
    cp -L "$extra" "$payload/test/bin/$(basename "$extra")"
    copy_deps "$extra" || exit 1
done
# shellcheck disable=SC2016 # expands in the guest
echo 'exit $status' >>"$payload/test/run"
chmod 0755 "$payload/test/run"

(cd "$payload" && find . -mindepth 1 | LC_ALL=C sort | cpio --quiet -o -H newc -R 0:0) >"$work/payload.cpio" || exit 1
cat "$cache/initramfs.cpio" "$work/payload.cpio" >"$work/initrd.cpio"

# ---- boot ------------------------------------------------------------------------------
console=$work/console.log
cmdline="console=ttyS0 quiet loglevel=3 panic=-1 rdinit=/init"
say "booting $(sed -n 's/^kernel=//p' "$cache/image.stamp" 2>/dev/null) with ${programs[*]##*/} (time limit ${timeout_s}s)"
start=$(date +%s.%N)
timeout -k 5 "$timeout_s" "$qemu" \
    -machine pc,accel=tcg -m "${ZQ_VM_MEMORY:-512}" -smp "${ZQ_VM_CPUS:-2}" \
    -nodefaults -no-user-config -display none -no-reboot \
    -chardev stdio,id=console,signal=off -serial chardev:console \
    -kernel "$cache/vmlinuz" -initrd "$work/initrd.cpio" -append "$cmdline" \
    </dev/null 2>&1 | tee "$console"
qemu_rc=${PIPESTATUS[0]}
end=$(date +%s.%N)
elapsed=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')

[[ -n $log_file ]] && tr -d '\r' <"$console" >"$log_file"

# ---- verdict -----------------------------------------------------------------------------
clean=$work/console.txt
tr -d '\r' <"$console" >"$clean"
passes=$(grep -c '^PASS ' "$clean")
fails=$(grep -c '^FAIL ' "$clean")
echo
if ((qemu_rc == 124 || qemu_rc == 137)); then
    say "FAIL: the VM did not finish within ${timeout_s}s"
    exit 1
fi
if ((qemu_rc != 0)); then
    say "FAIL: qemu exited with $qemu_rc after ${elapsed}s"
    exit 1
fi
if grep -q '^VM: FATAL' "$clean"; then
    say "FAIL: guest set-up failed: $(grep '^VM: FATAL' "$clean" | head -n1)"
    exit 1
fi
status=0
for program in "${programs[@]}"; do
    name=$(basename "$program")
    rc=$(sed -n "s/^VM: exit $name \\([0-9]*\\)\$/\\1/p" "$clean" | tail -n1)
    if [[ -z $rc ]]; then
        say "FAIL: $name did not finish (crash or guest panic)"
        status=1
    elif [[ $rc != 0 ]]; then
        say "FAIL: $name exited with $rc"
        status=1
    fi
done
if ((fails > 0)); then
    say "failed cases:"
    grep '^FAIL ' "$clean" | sed 's/^/  /'
    status=1
fi
if ((passes == 0)); then
    say "FAIL: no case passed"
    status=1
fi
say "cases passed $passes, failed $fails; VM run ${elapsed}s"
exit $status
