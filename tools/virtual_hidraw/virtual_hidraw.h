// SPDX-License-Identifier: MIT
// Virtual hidraw nodes and a virtual kernel uevent source, for running the unchanged
// HID-POS library on a machine without a USB scanner.
//
// The layer interposes a handful of C library calls. Linked into a test executable
// (target `virtual_hidraw`, which exports the executable's symbols), its definitions
// take precedence over the C library's for every shared object of the process; as the
// preload object `zq_virtual_hidraw` it does the same for an unchanged program (see
// tools/run_with_virtual_scanner.sh). Everything that is not virtual is passed on to the
// next definition (dlsym(RTLD_NEXT)).
//
// What is virtual:
//  - /dev/hidrawN (absolute path; open, open64, openat, openat64, __open_2 and friends):
//    every such path is virtual. A plugged node opens as a new descriptor for the node's
//    end of a SOCK_SEQPACKET socket pair, so each write and each read is one report; the
//    test holds the other end. A node that is not plugged fails with ENOENT.
//    O_NONBLOCK is not applied (all descriptors of a node share one socket).
//  - On such a descriptor: ioctl HIDIOCGRAWINFO answers the node's bus type, vendor and
//    product; HIDIOCGRAWNAME(len), HIDIOCGRAWPHYS(len) and HIDIOCGRAWUNIQ(len) answer its
//    name, physical path and serial number as the kernel does: the string and its 0,
//    cut to len bytes (then without its 0), returning the number of bytes copied; read returns
//    -1/EIO and write -1/ENODEV once the node is unplugged, as a removed hidraw device does (no
//    SIGPIPE). Descriptors are recognised by the socket's inode, not by number, so a descriptor
//    closed with the real close() and reused by the process is never taken for a node.
//  - /sys/class/hidraw (open family and opendir on it and every path below it): the plugged
//    nodes only, each linked to its device path as the kernel lays it out, with the HID
//    device and, for a USB node, the USB device above it (idVendor, idProduct, manufacturer,
//    product, serial). The entries are files in a directory of the process's own under
//    $TMPDIR (removed at exit); a plugged node has them from the moment it can be opened
//    until it is unplugged.
//  - socket(AF_NETLINK, SOCK_DGRAM or SOCK_RAW, NETLINK_KOBJECT_UEVENT) returns a socket
//    whose messages come from emit_uevent(), plug() and unplug(). bind() records the
//    groups and the port ID (0 = assigned, a port in use = EADDRINUSE), setsockopt()
//    records SO_PASSCRED and the asked receive buffer size, getsockname() answers the
//    bound address. recvmsg/recv/recvfrom deliver one message each with a sockaddr_nl of
//    the sender (port ID and groups as emitted) and, when SO_PASSCRED is set, an
//    SCM_CREDENTIALS message with the emitted uid; MSG_TRUNC when the message does not
//    fit or the test asks for it; -1/ENOBUFS after a lost message. Messages go to every
//    live socket bound to group 1.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zq::vh {

inline constexpr uint32_t bus_usb = 0x03;
inline constexpr uint32_t bus_bluetooth = 0x05;

struct uevent_options {
    uint32_t sender_port = 0;  // nl_pid of the sender's address; the kernel is 0
    uint32_t groups = 1;       // nl_groups of the sender's address; the kernel's group is 1
    uint32_t uid = 0;          // uid in the credentials
    uint32_t pid = 0;          // pid in the credentials
    bool truncated = false;    // deliver with MSG_TRUNC set
    bool lost = false;         // drop the message: the socket reports ENOBUFS once instead
};

struct plug_options {
    bool emit_uevents = true;
    // Seconds field of the USB path and the HID device's sequence number; 0 = chosen.
    unsigned usb_port = 0;
    unsigned hid_seq = 0;
    uevent_options uevent{};
    // What HIDIOCGRAWNAME, HIDIOCGRAWPHYS and HIDIOCGRAWUNIQ answer. The physical path is
    // by default the one of the node's USB port, "usb-0000:00:14.0-<usb_port>/input0"
    // (usb_port chosen: node + 2), so a scanner plugged back on the same port with the
    // same usb_port has the same path whatever its node number.
    std::string name = "ZQ HID-POS Scanner";
    std::optional<std::string> phys;
    std::string uniq;
    // The USB device's strings in sysfs (a USB node only; empty: the file is absent). The
    // kernel names the HID device "<manufacturer> <product>".
    std::string usb_manufacturer = "ZQ";
    std::string usb_product = "HID-POS Scanner";
};

// The physical path plug() gives a node on `usb_port` by default.
std::string default_phys(unsigned usb_port);

// Kernel text of one uevent: "action@devpath", then ACTION=, DEVPATH=, SUBSYSTEM= and
// SEQNUM= lines, each NUL-terminated.
std::string kernel_uevent(std::string_view action, std::string_view devpath,
                          std::string_view subsystem);

// The device path of node N's hidraw device as plug() announces it, e.g.
// /devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/0003:9901:0305.0004/hidraw/hidraw1.
std::string hidraw_devpath(int node, uint16_t vid, uint16_t pid, uint32_t bus = bus_usb,
                           unsigned usb_port = 0, unsigned hid_seq = 0);

// Plugs /dev/hidraw<node>: the node becomes openable and, unless told otherwise, the
// kernel's add messages for the scanner are emitted in the kernel's order: USB device,
// interface, HID device, hiddev node (.../1-2:1.0/usbmisc/hiddev<node>; the scanner has
// no input device), hidraw node, then the bind messages of the HID device, the interface
// and the USB device. On another bus only the HID device's, the node's and the HID bind
// message are emitted. As with the kernel, which creates the node after announcing the
// HID device, the node becomes openable just before its own message (at once when no
// messages are emitted). Returns the test's end of the node (the caller owns it, e.g. to
// hand to zq::vs::hid_report_link), or -1 with errno EEXIST when the node is plugged
// already.
int plug(int node, uint16_t vid, uint16_t pid, uint32_t bus = bus_usb, const plug_options& = {});
// Unplugs the node: descriptors open on it hang up (poll reports POLLHUP, reads fail)
// and, if asked, the remove messages are emitted in the kernel's order: hiddev node,
// hidraw node, HID device (unbind, remove), then the interface and the USB device
// (unbind, remove each). False if the node was not plugged.
bool unplug(int node, bool emit_uevents = true, const uevent_options& = {});
// The device goes dead without any message: descriptors hang up as in unplug(), and the
// node stays listed as plugged but cannot be opened (ENODEV) until unplugged.
bool hang_up(int node);
// Sends one message to every listening uevent socket. `text` is sent as given (it may
// hold NUL bytes; see kernel_uevent()).
void emit_uevent(std::string_view text, const uevent_options& = {});

// The next `count` opens of /dev/hidraw<node> that would succeed fail with `error`
// instead (e.g. EACCES while the device manager has not yet set the permissions).
void set_open_error(int node, int error, int count);

// Observation.
std::vector<std::string> dev_open_log();  // every path under /dev/ opened, in order
void clear_dev_open_log();                // forgets it (long runs that do not look at it)
int open_count(int node);                 // successful opens of /dev/hidraw<node>
// Waits until every message queued on a live uevent socket has been received from it.
// The library handles messages one after another on one thread, so once the last one
// has been received, every message before it has been dealt with.
bool wait_delivered(std::chrono::milliseconds timeout);
int monitor_count();      // uevent sockets bound and still open
int monitor_rcvbuf();     // largest receive buffer asked of the newest uevent socket, or 0
bool monitor_passcred();  // SO_PASSCRED set on the newest uevent socket

// Unplugs every node without messages, forgets open errors and the logs.
void reset();

// `hook` runs once in the process, just before its first open of a /dev/hidraw path, its
// first use of a path under /sys/class/hidraw or its first uevent socket, on the thread making that
// call and with no lock of the layer held; other threads making such calls meanwhile wait for it.
// It may plug nodes. Set it before any such call (the preload sets it while loading); null = none.
void set_first_use_hook(void (*hook)());

}  // namespace zq::vh
