#!/bin/sh
# SPDX-License-Identifier: MIT
# /init of the test VM (busybox sh, PID 1). Loads the USB, HID and ACM modules, mounts
# configfs, sets up the two scanner gadgets, HID-POS and serial (both left unbound), runs
# the payload's /test/run if the second initramfs archive brought one, and powers the
# machine off. Lines starting with "VM:"
# are read by the host-side runner.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
mkdir -p /usr/bin /usr/sbin
/bin/busybox --install -s

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev 2>/dev/null
mkdir -p /dev/pts /dev/shm
mount -t tmpfs tmpfs /tmp

fatal() {
    echo "VM: FATAL $*"
    poweroff -f
    sleep 60
}

# Keep kernel chatter off the console: it would split the test's lines.
dmesg -n 1

# dummy_hcd brings two controllers, each a USB bus with one port on the host side and a UDC
# on the gadget side, so that two scanners can be attached at once.
for module in $(cat /modules/order); do
    params=""
    [ "$module" = dummy_hcd.ko ] && params="num=2"
    insmod "/modules/$module" $params || fatal "insmod $module"
done
mount -t configfs configfs /sys/kernel/config || fatal "mount configfs"

udc=$(ls /sys/class/udc 2>/dev/null | head -n 1)
[ -n "$udc" ] || fatal "no UDC (dummy_hcd)"
udc2=$(ls /sys/class/udc 2>/dev/null | sed -n 2p)

# The scanner: USB 9901:0305 with one HID function, 64-byte reports, report ID 9.
gadget=/sys/kernel/config/usb_gadget/zq
mkdir "$gadget" || fatal "cannot create gadget"
echo 0x9901 >"$gadget/idVendor"
echo 0x0305 >"$gadget/idProduct"
echo 0x0200 >"$gadget/bcdUSB"
echo 0x0100 >"$gadget/bcdDevice"
mkdir "$gadget/strings/0x409"
echo "ZQVM0001" >"$gadget/strings/0x409/serialnumber"
echo "zq" >"$gadget/strings/0x409/manufacturer"
echo "virtual scanner" >"$gadget/strings/0x409/product"
function=$gadget/functions/hid.usb0
mkdir "$function" || fatal "no HID gadget function"
echo 0 >"$function/protocol"
echo 0 >"$function/subclass"
echo 64 >"$function/report_length"
cat /etc/zq/report_desc >"$function/report_desc"
mkdir "$gadget/configs/c.1"
echo 100 >"$gadget/configs/c.1/MaxPower"
ln -s "$function" "$gadget/configs/c.1/" || fatal "cannot link the HID function"

# The serial scanner: USB 9901:0306 with one CDC-ACM function (/dev/ttyGS0 here, the
# host's cdc-acm driver gives /dev/ttyACM0). It may be bound to the same UDC as the HID-POS
# scanner (then one of the two at a time) or to the second one (ZQ_UDC2: both at once).
acm=/sys/kernel/config/usb_gadget/zq_acm
mkdir "$acm" || fatal "cannot create the ACM gadget"
echo 0x9901 >"$acm/idVendor"
echo 0x0306 >"$acm/idProduct"
echo 0x0200 >"$acm/bcdUSB"
mkdir "$acm/strings/0x409"
echo "ZQVM0002" >"$acm/strings/0x409/serialnumber"
echo "zq" >"$acm/strings/0x409/manufacturer"
echo "virtual serial scanner" >"$acm/strings/0x409/product"
mkdir "$acm/functions/acm.usb0" || fatal "no ACM gadget function"
mkdir "$acm/configs/c.1"
echo 100 >"$acm/configs/c.1/MaxPower"
ln -s "$acm/functions/acm.usb0" "$acm/configs/c.1/" || fatal "cannot link the ACM function"

export ZQ_GADGET="$gadget" ZQ_ACM_GADGET="$acm" ZQ_UDC="$udc" ZQ_UDC2="$udc2"
echo "VM: ready kernel $(uname -r) uptime $(cut -d' ' -f1 /proc/uptime)"

if [ -x /test/run ]; then
    cd /test && ./run
    echo "VM: payload exit $?"
else
    echo "VM: no payload"
fi
sync
poweroff -f
sleep 60
