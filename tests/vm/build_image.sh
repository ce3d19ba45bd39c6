#!/bin/bash
# SPDX-License-Identifier: MIT
# Builds, once, the kernel and the base initramfs of the real-kernel test tier.
#
#   build_image.sh [CACHE_DIR]
#
# CACHE_DIR defaults to $ZQ_VM_CACHE, else ${XDG_CACHE_HOME:-$HOME/.cache}/zq-vm. It ends up
# holding:
#   vmlinuz         the Debian kernel that linux-image-amd64 depends on
#   initramfs.cpio  busybox, the USB gadget/host/HID/ACM modules in load order, /init
#   image.stamp     what the two were built from; a matching stamp makes this script a no-op
#   deb/            the downloaded kernel package (kept so a changed /init does not refetch)
#
# The kernel package is fetched with `apt-get download` and unpacked with `dpkg -x` into the
# cache; nothing is installed on this machine. `apt-get update` runs only when the package
# cannot be found or downloaded with the lists at hand.
#
# Exit status: 0 ready, 77 the image cannot be had here (no kernel package, no busybox, no
# tools): the caller reports the tier as skipped. Anything else is a fault in this script.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cache=${1:-${ZQ_VM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zq-vm}}
busybox_bin=${ZQ_VM_BUSYBOX:-/bin/busybox}

# Loaded in this order without udev; modprobe --show-depends fills in what they need
# (usb-common, usbcore, udc-core, configfs, hid). hid-generic has to be there or the
# scanner's HID device gets no driver and so no hidraw node. usb_f_acm (with u_serial) is
# the serial scanner's gadget function, cdc-acm its host driver (/dev/ttyACM0).
top_modules=(dummy_hcd configfs libcomposite usb_f_hid usbhid hid-generic usb_f_acm cdc-acm)

log() { echo "build_image: $*" >&2; }
skip() {
    log "SKIP: $*"
    exit 77
}

for tool in apt-get apt-cache dpkg depmod modprobe cpio flock; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool not found (Debian packages: apt, dpkg, kmod, cpio, util-linux)"
done
[[ -x $busybox_bin ]] || skip "$busybox_bin not found (Debian package busybox-static)"
if ! file_out=$(LC_ALL=C file -L "$busybox_bin" 2>/dev/null) || [[ $file_out != *"statically linked"* ]]; then
    # `file` may be missing; fall back on the loader's opinion.
    if ldd "$busybox_bin" >/dev/null 2>&1; then
        skip "$busybox_bin is not static (install busybox-static)"
    fi
fi

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9

script_sum=$(cat "${BASH_SOURCE[0]}" "$here/guest_init.sh" "$busybox_bin" | sha256sum | cut -c1-16)
if [[ -f $cache/image.stamp && -f $cache/vmlinuz && -f $cache/initramfs.cpio ]]; then
    if grep -qx "script=$script_sum" "$cache/image.stamp"; then
        exit 0
    fi
fi

# ---- the kernel package --------------------------------------------------------------
kernel_package() {
    apt-cache depends linux-image-amd64 2>/dev/null |
        sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*-amd64\)$/\1/p' | head -n1
}

pkg=""
deb=""
# A package downloaded earlier is good enough: no need to ask the lists again.
if compgen -G "$cache/deb/linux-image-*-amd64_*.deb" >/dev/null; then
    deb=$(ls -1 "$cache"/deb/linux-image-*-amd64_*.deb | sort -V | tail -n1)
    pkg=$(dpkg-deb -f "$deb" Package)
else
    pkg=$(kernel_package)
    updated=0
    if [[ -z $pkg ]]; then
        log "linux-image-amd64 unknown to apt; running apt-get update"
        apt-get update -qq >&2 || skip "apt-get update failed"
        updated=1
        pkg=$(kernel_package)
    fi
    [[ -n $pkg ]] || skip "no kernel package behind linux-image-amd64"
    mkdir -p "$cache/deb"
    fetch() { (cd "$cache/deb" && apt-get download -q -o APT::Sandbox::User=root "$pkg" >&2); }
    if ! fetch; then
        if [[ $updated == 0 ]]; then
            log "download of $pkg failed; running apt-get update and trying again"
            apt-get update -qq >&2 || skip "apt-get update failed"
            pkg=$(kernel_package)
            [[ -n $pkg ]] || skip "no kernel package behind linux-image-amd64"
            fetch || skip "apt-get download $pkg failed"
        else
            skip "apt-get download $pkg failed"
        fi
    fi
    deb=$(ls -1 "$cache"/deb/"$pkg"_*.deb 2>/dev/null | sort -V | tail -n1)
    [[ -n $deb ]] || skip "apt-get download left no $pkg package"
fi
kver=${pkg#linux-image-}
log "kernel $kver from $(basename "$deb")"

# ---- unpack, index the modules, pick the ones we need ---------------------------------
work=$(mktemp -d "$cache/build.XXXXXX")
trap 'rm -rf "$work"' EXIT
dpkg -x "$deb" "$work/pkg"

modroot=""
for candidate in "$work/pkg" "$work/pkg/usr"; do
    if [[ -d $candidate/lib/modules/$kver ]]; then
        modroot=$candidate
        break
    fi
done
[[ -n $modroot ]] || skip "$pkg holds no lib/modules/$kver"
[[ -f $work/pkg/boot/vmlinuz-$kver ]] || skip "$pkg holds no boot/vmlinuz-$kver"
depmod -b "$modroot" "$kver"

root=$work/root
mkdir -p "$root"/{bin,sbin,dev,proc,sys,tmp,run,etc,modules,test}
order=()
for mod in "${top_modules[@]}"; do
    deps=$(modprobe -d "$modroot" -S "$kver" --show-depends "$mod") || skip "module $mod not in $pkg"
    while read -r verb path _; do
        [[ $verb == insmod ]] || continue # "builtin NAME": nothing to load
        name=$(basename "$path")
        case "$name" in
        *.ko) ;;
        *) skip "$name: compressed modules are not handled" ;;
        esac
        already=0
        for seen in "${order[@]:-}"; do [[ $seen == "$name" ]] && already=1; done
        if [[ $already == 0 ]]; then
            order+=("$name")
            cp "$path" "$root/modules/$name"
        fi
    done <<<"$deps"
done
printf '%s\n' "${order[@]}" >"$root/modules/order"
log "modules: ${order[*]}"

cp "$busybox_bin" "$root/bin/busybox"
ln -s busybox "$root/bin/sh"

# The scanner's HID report descriptor: vendor page, report ID 9, 63 data bytes in and out.
report_desc_hex="06 00 FF 09 01 A1 01 85 09 15 00 26 FF 00 75 08 95 3F 09 01 81 02 95 3F 09 01 91 02 C0"
mkdir -p "$root/etc/zq"
for byte in $report_desc_hex; do printf "%b" "\\x$byte"; done >"$root/etc/zq/report_desc"
[[ $(stat -c %s "$root/etc/zq/report_desc") == 29 ]] || {
    log "report descriptor is not 29 bytes"
    exit 1
}

install -m 0755 "$here/guest_init.sh" "$root/init"

(cd "$root" && find . -mindepth 1 | LC_ALL=C sort | cpio --quiet -o -H newc -R 0:0) >"$work/initramfs.cpio"
cp "$work/pkg/boot/vmlinuz-$kver" "$work/vmlinuz"
mv -f "$work/vmlinuz" "$cache/vmlinuz"
mv -f "$work/initramfs.cpio" "$cache/initramfs.cpio"
printf 'kernel=%s\nscript=%s\n' "$kver" "$script_sum" >"$cache/image.stamp"
log "ready in $cache"
