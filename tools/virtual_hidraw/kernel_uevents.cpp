// SPDX-License-Identifier: MIT
// The kernel's messages in the virtual hidraw layer: the text of a uevent, the device
// paths of a plugged scanner, the messages of a plug and an unplug in the kernel's order,
// and their way through the uevent sockets (sending to every listening socket, and one
// receive on a socket with the sender's address and credentials).
#include <linux/netlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "virtual_hidraw_internal.h"

namespace zq::vh {
namespace {

// Prefix of every message on a monitor's socket pair.
struct wire_header {
    uint32_t kind;  // 0 message, 1 overrun
    // Becomes nl_pid of the sender's address on the receiving side.
    uint32_t sender_port;
    // Reported in the sender's address only. Which monitors get the message depends on their own
    // mask, not on this field.
    uint32_t groups;
    // With pid, the credentials handed to a receiver that has turned SO_PASSCRED on.
    uint32_t uid;
    uint32_t pid;
    // Nonzero makes the receiver see MSG_TRUNC even when the whole text fitted its buffers.
    uint32_t truncated;
};
constexpr uint32_t k_kind_message = 0;
constexpr uint32_t k_kind_overrun = 1;
// Bounds the text on both sides: the sender cuts to this length and the receive buffer has room
// for it plus the header, so a receive takes in any message whole. Change both uses together.
constexpr size_t k_max_message = 16384;

// ---- messages -------------------------------------------------------------------------

void send_to_monitors(std::string_view text, const uevent_options& o) {
    registry& r = reg();
    // The lock is held over the whole round, so two messages sent at once from different threads
    // reach every monitor in the same order.
    std::lock_guard lock(r.mu);
    prune_monitors_locked(r);
    std::string buf(sizeof(wire_header), '\0');
    wire_header h{o.lost ? k_kind_overrun : k_kind_message,
                  o.sender_port,
                  o.groups,
                  o.uid,
                  o.pid,
                  o.truncated ? 1u : 0u};
    std::memcpy(buf.data(), &h, sizeof h);
    // An overrun carries the header alone, since the receiver turns it into ENOBUFS and looks at
    // no text.
    if (!o.lost) buf.append(text.substr(0, k_max_message));
    for (auto& m : r.monitors) {
        // Bit 0 is the group of the kernel's own messages. A monitor bound with groups 1 or 3 is
        // served, one with groups 2 is not.
        if (!m.bound || (m.groups & 1u) == 0) continue;
        // The send must not block: a reader needs the same lock to make progress, so waiting here
        // on a full queue would never end. MSG_NOSIGNAL turns a reader that has just closed into
        // an error instead of SIGPIPE.
        const ssize_t n = send(m.rig_end, buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        // A full queue loses the message, as on a real netlink socket, and the next receive
        // reports ENOBUFS.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) m.overrun = true;
        // wait_delivered() compares this with received. Overruns stay out, because the receiver
        // returns before counting them and the two numbers would never meet.
        if (n >= 0 && !o.lost) ++m.queued;
    }
}

std::string usb_path(unsigned port) {
    return "/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(port);
}

std::string hid_name(uint32_t bus, uint16_t vid, uint16_t pid, unsigned seq) {
    char name[32];
    // Bus 3, 0x9901, 0x0305 and sequence 4 give "0003:9901:0305.0004". The masks hold each field
    // to four digits, so the 19 characters always fit the buffer.
    std::snprintf(name, sizeof name, "%04X:%04X:%04X.%04X", bus & 0xFFFFu, vid, pid, seq & 0xFFFFu);
    return name;
}

std::string usb_interface_path(unsigned port) {
    // Port 3 gives ".../usb1/1-3/1-3:1.0".
    return usb_path(port) + "/1-" + std::to_string(port) + ":1.0";
}

std::string hid_device_path(uint32_t bus, uint16_t vid, uint16_t pid, unsigned port, unsigned seq) {
    // Only a USB device hangs below its port. On any other bus the port plays no part in the path.
    if (bus == bus_usb) return usb_interface_path(port) + "/" + hid_name(bus, vid, pid, seq);
    return "/devices/virtual/misc/uhid/" + hid_name(bus, vid, pid, seq);
}

// The hiddev node that usbhid creates under the interface of a USB HID device.
std::string hiddev_path(unsigned port, int node) {
    return usb_interface_path(port) + "/usbmisc/hiddev" + std::to_string(node);
}

}  // namespace

// ---- receiving on a monitor ----------------------------------------------------------

ssize_t monitor_recvmsg(int fd, msghdr* msg, int flags, const inode_key& key) {
    registry& r = reg();
    bool passcred = false;
    {
        // The lock covers only the checks. It is released before the receive, which may block,
        // because the sender needs it to deliver the message being waited for.
        std::lock_guard lock(r.mu);
        monitor_state* m = find_monitor_locked(r, key);
        if (m == nullptr) {
            errno = EBADF;
            return -1;
        }
        // A lost message is reported once, ahead of the messages still queued. Clearing the flag
        // lets the next call read on.
        if (m->overrun) {
            m->overrun = false;
            errno = ENOBUFS;
            return -1;
        }
        // Copied out because the monitor may be pruned once the lock is gone.
        passcred = m->passcred;
    }
    // One buffer per thread keeps over 16 KiB off the stack and lets threads receive at the same
    // time without sharing it.
    static thread_local char buf[sizeof(wire_header) + k_max_message];
    // Only MSG_DONTWAIT is passed down. MSG_TRUNC is applied at the end, to the length without the
    // header.
    const ssize_t n = real_recv(fd, buf, sizeof buf, flags & MSG_DONTWAIT);
    if (n < 0) return n;
    // Covers the end of the stream too: once the registry's end is closed, the receive gives 0
    // bytes and so does this call.
    if (static_cast<size_t>(n) < sizeof(wire_header)) return 0;
    wire_header h{};
    std::memcpy(&h, buf, sizeof h);
    if (h.kind == k_kind_overrun) {
        errno = ENOBUFS;
        return -1;
    }
    {
        // Looked up afresh, since the monitor may have left the list during the receive.
        std::lock_guard lock(r.mu);
        // Counted when the message leaves the socket. A return of wait_delivered() therefore does
        // not mean the program has finished handling it.
        if (monitor_state* m = find_monitor_locked(r, key)) ++m->received;
    }
    r.received_cv.notify_all();
    const char* payload = buf + sizeof h;
    const size_t len = static_cast<size_t>(n) - sizeof h;

    size_t copied = 0;
    // Fills the buffers in turn: 100 bytes into buffers of 60 and 64 are copied as 60 and 40. What
    // does not fit is gone, as with any datagram.
    for (size_t i = 0; msg->msg_iov != nullptr && i < msg->msg_iovlen && copied < len; ++i) {
        const size_t k = std::min(msg->msg_iov[i].iov_len, len - copied);
        if (k > 0) std::memcpy(msg->msg_iov[i].iov_base, payload + copied, k);
        copied += k;
    }
    msg->msg_flags = 0;
    if (copied < len || h.truncated != 0) msg->msg_flags |= MSG_TRUNC;

    if (msg->msg_name != nullptr) {
        sockaddr_nl sender{};
        sender.nl_family = AF_NETLINK;
        sender.nl_pid = h.sender_port;
        sender.nl_groups = h.groups;
        std::memcpy(msg->msg_name, &sender, std::min<size_t>(msg->msg_namelen, sizeof sender));
        msg->msg_namelen = sizeof sender;
    }
    const size_t space = CMSG_SPACE(sizeof(ucred));
    // The control message is written only if it fits whole, padding included.
    if (passcred && msg->msg_control != nullptr && msg->msg_controllen >= space) {
        std::memset(msg->msg_control, 0, space);
        cmsghdr* c = reinterpret_cast<cmsghdr*>(msg->msg_control);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_CREDENTIALS;
        c->cmsg_len = CMSG_LEN(sizeof(ucred));
        const ucred cred{static_cast<pid_t>(h.pid), static_cast<uid_t>(h.uid), 0};
        std::memcpy(CMSG_DATA(c), &cred, sizeof cred);
        msg->msg_controllen = space;
    } else {
        // The receiver asked for credentials and gave a control buffer, but it is too small for
        // them.
        if (passcred && msg->msg_controllen > 0) msg->msg_flags |= MSG_CTRUNC;
        msg->msg_controllen = 0;
    }
    // With MSG_TRUNC the caller gets the real length: a 100-byte message read into 64 bytes
    // returns 100 instead of 64.
    return static_cast<ssize_t>((flags & MSG_TRUNC) ? len : copied);
}

// ---- control API ------------------------------------------------------------------------

std::string kernel_uevent(std::string_view action, std::string_view devpath,
                          std::string_view subsystem) {
    unsigned seq = 0;
    {
        registry& r = reg();
        std::lock_guard lock(r.mu);
        // Every text built takes a number, sent or not, so messages should be built in the order
        // they are sent. The lock is released before the text is put together.
        seq = r.seqnum++;
    }
    std::string text;
    // The head "add@/devices/..." and each KEY=value end in a NUL, the last one included. The NULs
    // are pushed singly because append() of a C string stops at one.
    text.append(action).append("@").append(devpath).push_back('\0');
    text.append("ACTION=").append(action).push_back('\0');
    text.append("DEVPATH=").append(devpath).push_back('\0');
    text.append("SUBSYSTEM=").append(subsystem).push_back('\0');
    text.append("SEQNUM=").append(std::to_string(seq)).push_back('\0');
    return text;
}

std::string hidraw_devpath(int node, uint16_t vid, uint16_t pid, uint32_t bus, unsigned usb_port,
                           unsigned hid_seq) {
    // Port 0 becomes node + 2, as in plug(). Sequence 0 becomes a fixed 4, whereas plug() draws
    // from a running counter, so pass the node's own number to get the path of a node plugged
    // later.
    return hid_device_path(bus, vid, pid,
                           usb_port == 0 ? static_cast<unsigned>(node) + 2 : usb_port,
                           hid_seq == 0 ? 4 : hid_seq) +
           "/hidraw/hidraw" + std::to_string(node);
}

std::string default_phys(unsigned usb_port) {
    return "usb-0000:00:14.0-" + std::to_string(usb_port) + "/input0";
}

int plug(int node, uint16_t vid, uint16_t pid, uint32_t bus, const plug_options& o) {
    registry& r = reg();
    int sv[2];
    unsigned port = o.usb_port;
    unsigned seq = o.hid_seq;
    node_state plugged;
    {
        std::lock_guard lock(r.mu);
        // A node that was hung up but not unplugged still occupies its number. A negative number
        // gets the same error.
        if (node < 0 || r.nodes.count(node) != 0) {
            errno = EEXIST;
            return -1;
        }
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return -1;
        // Node 0 goes to port 2 and node 1 to port 3, so defaulted nodes never share a port.
        if (port == 0) port = static_cast<unsigned>(node) + 2;
        if (seq == 0) seq = r.next_hid_seq++;
        node_state& n = r.nodes[node];
        n.vid = vid;
        n.pid = pid;
        n.bus = bus;
        n.usb_port = port;
        n.hid_seq = seq;
        n.name = o.name;
        n.phys = o.phys ? *o.phys : default_phys(port);
        n.uniq = o.uniq;
        n.usb_manufacturer = o.usb_manufacturer;
        n.usb_product = o.usb_product;
        n.lib_end = sv[0];
        n.key = *socket_key(sv[0]);
        // With messages, the node cannot be opened until its sysfs entries exist. Opens until then
        // get ENOENT.
        n.openable = !o.emit_uevents;
        // The work below runs without the lock, when the entry may already have been unplugged, so
        // it uses this copy.
        plugged = n;
    }
    s_any_node.store(true, std::memory_order_release);
    if (!o.emit_uevents) sysfs_add_node(node, plugged);
    if (o.emit_uevents) {
        const std::string hid = hid_device_path(bus, vid, pid, port, seq);
        const bool usb = bus == bus_usb;
        const std::string usb_dev = usb_path(port);
        const std::string intf = usb_interface_path(port);
        if (usb) {
            emit_uevent(kernel_uevent("add", usb_dev, "usb"), o.uevent);
            emit_uevent(kernel_uevent("add", intf, "usb"), o.uevent);
        }
        emit_uevent(kernel_uevent("add", hid, "hid"), o.uevent);
        // The scanner's reports make no input device; over USB it gets a hiddev node.
        if (usb) emit_uevent(kernel_uevent("add", hiddev_path(port, node), "usbmisc"), o.uevent);
        sysfs_add_node(node, plugged);
        {
            std::lock_guard lock(r.mu);
            // Must come before the hidraw message, since a listener may open the node as soon as
            // it reads it. The entry is searched again because an unplug may have come in between.
            if (auto it = r.nodes.find(node); it != r.nodes.end()) it->second.openable = true;
        }
        emit_uevent(kernel_uevent("add", hid + "/hidraw/hidraw" + std::to_string(node), "hidraw"),
                    o.uevent);
        emit_uevent(kernel_uevent("bind", hid, "hid"), o.uevent);
        if (usb) {
            emit_uevent(kernel_uevent("bind", intf, "usb"), o.uevent);
            emit_uevent(kernel_uevent("bind", usb_dev, "usb"), o.uevent);
        }
    }
    // The far end of the pair belongs to the caller: reports written to it are what the opened
    // node reads.
    return sv[1];
}

bool unplug(int node, bool emit_uevents, const uevent_options& o) {
    registry& r = reg();
    node_state n;
    bool port_in_use = false;
    {
        std::lock_guard lock(r.mu);
        auto it = r.nodes.find(node);
        if (it == r.nodes.end()) return false;
        // Done before any message goes out, so open descriptors see the hang-up and new opens fail
        // by the time a listener reads "remove".
        hang_up_locked(r, it->second);
        n = it->second;
        r.nodes.erase(it);
        // Runs after the erase, so the node does not count itself. Another USB node on the same
        // port sets the flag for sysfs_remove_node().
        for (const auto& [number, other] : r.nodes) {
            if (other.bus == bus_usb && other.usb_port == n.usb_port) port_in_use = true;
        }
    }
    sysfs_remove_node(node, n, port_in_use);
    if (emit_uevents) {
        const std::string hid = hid_device_path(n.bus, n.vid, n.pid, n.usb_port, n.hid_seq);
        const bool usb = n.bus == bus_usb;
        const std::string usb_dev = usb_path(n.usb_port);
        const std::string intf = usb_interface_path(n.usb_port);
        // Children go before their parents: hiddev and hidraw, then the HID device, the interface
        // and last the USB device.
        if (usb) emit_uevent(kernel_uevent("remove", hiddev_path(n.usb_port, node), "usbmisc"), o);
        emit_uevent(
            kernel_uevent("remove", hid + "/hidraw/hidraw" + std::to_string(node), "hidraw"), o);
        emit_uevent(kernel_uevent("unbind", hid, "hid"), o);
        emit_uevent(kernel_uevent("remove", hid, "hid"), o);
        if (usb) {
            emit_uevent(kernel_uevent("unbind", intf, "usb"), o);
            emit_uevent(kernel_uevent("remove", intf, "usb"), o);
            emit_uevent(kernel_uevent("unbind", usb_dev, "usb"), o);
            emit_uevent(kernel_uevent("remove", usb_dev, "usb"), o);
        }
    }
    return true;
}

void emit_uevent(std::string_view text, const uevent_options& o) {
    send_to_monitors(text, o);
}

}  // namespace zq::vh
