// Virtual hidraw nodes and kernel uevent source: the registry, the control API and the
// interposed C library calls. See virtual_hidraw.h.
#include "virtual_hidraw.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

// Imitates hidraw device nodes and the kernel's uevent netlink socket inside a process, by
// defining the C library's open, read, write, ioctl and socket calls itself. Each node and each
// uevent monitor is a Unix socket pair: the application holds one end, the other belongs to
// whoever plays the device or, for monitors, to the registry. Descriptors are not tracked; a call
// looks up the socket's inode in the registry, and a descriptor found in neither list goes on to
// the next definition of the call. One mutex guards the registry, and it is released before
// uevents are sent and before a receive that may block.
#define ZQ_VH_EXPORT __attribute__((visibility("default")))

namespace zq::vh {
namespace {

// ---- the next definition of each interposed call ------------------------------------

// Looked up on first use; a constant-initialised atomic needs no guard, and two threads
// that race on the first use both find the same definition.
template <typename F>
F next_symbol(std::atomic<void*>& cache, const char* name) {
    // A failed lookup stores null again, so the next call simply repeats the search. RTLD_NEXT
    // skips this object; a plain lookup by name could return the interposed function itself and
    // recurse.
    void* p = cache.load(std::memory_order_acquire);
    if (p == nullptr) {
        p = dlsym(RTLD_NEXT, name);
        cache.store(p, std::memory_order_release);
    }
    return reinterpret_cast<F>(p);
}

// The cache is a static local, so every function that expands this gets its own slot. It declares
// next_fn in the caller's scope and can return -1 from the caller, so it fits only functions whose
// result is an integer with -1 as failure, and only once per scope.
#define ZQ_VH_NEXT(name, type)                                \
    static std::atomic<void*> next_cache{nullptr};            \
    const auto next_fn = next_symbol<type>(next_cache, name); \
    if (next_fn == nullptr) {                                 \
        errno = ENOSYS;                                       \
        return -1;                                            \
    }

using open_fn = int (*)(const char*, int, ...);
using openat_fn = int (*)(int, const char*, int, ...);
using open2_fn = int (*)(const char*, int);
using openat2_fn = int (*)(int, const char*, int);
using ioctl_fn = int (*)(int, unsigned long, ...);
using socket_fn = int (*)(int, int, int);
using bind_fn = int (*)(int, const sockaddr*, socklen_t);
using getsockname_fn = int (*)(int, sockaddr*, socklen_t*);
using setsockopt_fn = int (*)(int, int, int, const void*, socklen_t);
using recvmsg_fn = ssize_t (*)(int, msghdr*, int);
using recv_fn = ssize_t (*)(int, void*, size_t, int);
using recvfrom_fn = ssize_t (*)(int, void*, size_t, int, sockaddr*, socklen_t*);
using read_fn = ssize_t (*)(int, void*, size_t);
using write_fn = ssize_t (*)(int, const void*, size_t);

// Receives through the next definition of recv. Calling recv by name from monitor_recvmsg would
// reach the interposed one, find the same monitor again and recurse without end.
ssize_t real_recv(int fd, void* buf, size_t n, int flags) {
    static std::atomic<void*> cache{nullptr};
    const auto fn = next_symbol<recv_fn>(cache, "recv");
    if (fn == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return fn(fd, buf, n, flags);
}

// ---- registry -------------------------------------------------------------------------

struct inode_key {
    dev_t dev;
    ino_t ino;
    bool operator==(const inode_key&) const = default;
};

// Identifies a socket by device and inode instead of by descriptor number. Copies made by dup,
// fcntl or fork keep the inode, so they are recognised without watching those calls or close. The
// two ends of a pair have different inodes, so the device's end is never taken for the
// application's. Anything that is not an open socket yields nullopt.
std::optional<inode_key> socket_key(int fd) {
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
    return inode_key{st.st_dev, st.st_ino};
}

struct node_state {
    uint16_t vid = 0;
    uint16_t pid = 0;
    uint32_t bus = 0;
    unsigned usb_port = 0;
    unsigned hid_seq = 0;
    int lib_end = -1;  // the node's end, duplicated for every open; -1 once hung up
    inode_key key{};
    bool openable = false;
    bool hung = false;
};

struct monitor_state {
    int rig_end = -1;  // where messages are written
    inode_key key{};   // the library's end
    bool bound = false;
    uint32_t port = 0;
    uint32_t groups = 0;
    bool passcred = false;
    int rcvbuf = 0;
    bool overrun = false;  // a message was lost: the next receive reports ENOBUFS
    size_t queued = 0;     // messages written to the socket
    size_t received = 0;   // messages handed out by the receive calls
};

// Prefix of every message on a monitor's socket pair.
struct wire_header {
    uint32_t kind;  // 0 message, 1 overrun
    uint32_t sender_port;
    uint32_t groups;
    uint32_t uid;
    uint32_t pid;
    uint32_t truncated;
};
constexpr uint32_t k_kind_message = 0;
constexpr uint32_t k_kind_overrun = 1;
// Shared limit of both directions: send_to_monitors cuts the text to this size and monitor_recvmsg
// receives into a buffer of this size plus the header. Changing only one side would let the socket
// cut messages silently.
constexpr size_t k_max_message = 16384;

struct registry {
    std::mutex mu;
    std::map<int, node_state> nodes;
    // A key stays here after its node has left the map, because the application may still hold
    // descriptors of the removed device. Without it, their reads and writes would be treated as
    // those of an ordinary socket.
    std::vector<inode_key> dead_nodes;  // unplugged or hung up: reads fail, ioctl ENODEV
    std::map<int, std::pair<int, int>> open_errors;  // node -> (errno, count)
    std::map<int, int> open_counts;
    std::vector<std::string> dev_log;
    std::vector<monitor_state> monitors;  // newest last
    std::condition_variable received_cv;  // a monitor received a message
    uint32_t next_port = 1;
    unsigned next_hid_seq = 4;
    unsigned seqnum = 1000;
};

// Never destroyed: interposed calls can come from any thread until the process ends.
registry& reg() {
    static registry* r = new registry;
    return *r;
}

// These two flags let calls on unrelated descriptors skip the fstat and the mutex until a first
// node or monitor exists. They are not cleared again: after the last unplug, old descriptors must
// still be recognised as dead.
std::atomic<bool> s_any_node{false};
std::atomic<bool> s_any_monitor{false};

// Caller holds reg().mu.
void prune_monitors_locked(registry& r) {
    // The application's close is not intercepted, so it is noticed here: once no descriptor of its
    // end remains, poll reports POLLHUP on the other end, even with no events requested. The zero
    // timeout keeps this from blocking while the mutex is held.
    auto dead = [](const monitor_state& m) {
        pollfd p{m.rig_end, 0, 0};
        return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLNVAL)) != 0;
    };
    for (auto it = r.monitors.begin(); it != r.monitors.end();) {
        if (dead(*it)) {
            close(it->rig_end);
            // The erase moves later elements, so a monitor_state pointer obtained before pruning
            // must not be used after it.
            it = r.monitors.erase(it);
        } else {
            ++it;
        }
    }
}

// The pointer leads into a vector that grows and shrinks, so it is valid only while the caller
// keeps holding the mutex.
monitor_state* find_monitor_locked(registry& r, const inode_key& key) {
    for (auto& m : r.monitors) {
        if (m.key == key) return &m;
    }
    return nullptr;
}

bool is_dead_node_locked(registry& r, const inode_key& key) {
    return std::find(r.dead_nodes.begin(), r.dead_nodes.end(), key) != r.dead_nodes.end();
}

node_state* find_node_locked(registry& r, const inode_key& key) {
    for (auto& [number, node] : r.nodes) {
        if (!node.hung && node.key == key) return &node;
    }
    return nullptr;
}

// "/dev/hidraw<digits>" -> the number; anything else -> -1.
int hidraw_number(const char* path) {
    static constexpr char prefix[] = "/dev/hidraw";
    if (path == nullptr || std::strncmp(path, prefix, sizeof prefix - 1) != 0) return -1;
    const char* digits = path + sizeof prefix - 1;
    const size_t n = std::strlen(digits);
    // Six digits at most keep the value within int without an overflow check. For "/dev/hidraw12"
    // the loop goes 0, 1, 12; "/dev/hidraw" alone has no digits and "/dev/hidraw1x" meets a
    // letter, so both give -1.
    if (n == 0 || n > 6) return -1;
    int value = 0;
    for (size_t i = 0; i < n; ++i) {
        if (digits[i] < '0' || digits[i] > '9') return -1;
        value = value * 10 + (digits[i] - '0');
    }
    return value;
}

void log_dev_path(const char* path) {
    if (path == nullptr || std::strncmp(path, "/dev/", 5) != 0) return;
    registry& r = reg();
    std::lock_guard lock(r.mu);
    // The cap bounds the memory of a process that opens device files for hours; later paths are
    // dropped and the oldest entries stay.
    if (r.dev_log.size() < 100000) r.dev_log.emplace_back(path);
}

std::atomic<void (*)()> s_first_use_hook{nullptr};

// Runs the hook once, on the thread that looks first. The test before call_once matters: without
// it, a look made before a hook is set would use up the flag. Threads that arrive meanwhile wait
// until the hook has finished, so they find its node plugged. The hook must not itself open a
// hidraw path or a uevent socket, which would enter call_once again and block.
void first_use() {
    static std::once_flag once;
    if (s_first_use_hook.load(std::memory_order_acquire) == nullptr) return;
    std::call_once(once, [] {
        if (auto hook = s_first_use_hook.load(std::memory_order_acquire)) hook();
    });
}

// Open of an absolute path: the descriptor, or -1 with errno; nullopt = not virtual.
std::optional<int> virtual_open(const char* path, int flags) {
    log_dev_path(path);
    const int number = hidraw_number(path);
    if (number < 0) return std::nullopt;
    // Must come before the lock: the hook may call plug, which takes the same non-recursive mutex.
    first_use();
    registry& r = reg();
    std::lock_guard lock(r.mu);
    auto it = r.nodes.find(number);
    // A node that is missing and one whose add messages are still going out look the same here, as
    // a device file that does not exist yet.
    if (it == r.nodes.end() || !it->second.openable) {
        errno = ENOENT;
        return -1;
    }
    if (it->second.hung) {
        errno = ENODEV;
        return -1;
    }
    // Injected failures apply only to a node that could otherwise be opened, so attempts on a
    // missing or hung node do not use them up. With a count of 2, the first two opens fail with
    // the stored errno, the second one erases the entry, and the third succeeds.
    if (auto e = r.open_errors.find(number); e != r.open_errors.end() && e->second.second > 0) {
        const int error = e->second.first;
        if (--e->second.second == 0) r.open_errors.erase(e);
        errno = error;
        return -1;
    }
    // A duplicate shares the inode of lib_end, which is how node_key later recognises it. Of the
    // flags, only O_CLOEXEC is carried over.
    const int fd = fcntl(it->second.lib_end, (flags & O_CLOEXEC) ? F_DUPFD_CLOEXEC : F_DUPFD, 0);
    if (fd >= 0) ++r.open_counts[number];
    return fd;
}

// ---- messages -------------------------------------------------------------------------

void send_to_monitors(std::string_view text, const uevent_options& o) {
    // Takes the registry mutex, so no caller may hold it. Header and text travel as one packet,
    // and since the sockets keep packet borders, one receive yields exactly one message.
    registry& r = reg();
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
    if (!o.lost) buf.append(text.substr(0, k_max_message));
    for (auto& m : r.monitors) {
        // Kernel uevents go to multicast group 1, the lowest bit of the mask. A monitor bound with
        // groups 1 or 3 gets the message; one bound with 2, or not bound yet, does not.
        if (!m.bound || (m.groups & 1u) == 0) continue;
        // Sending must not wait, because the mutex is held and the reader needs it to make
        // progress. A full queue instead marks the monitor, and its next receive fails with
        // ENOBUFS, as a netlink socket reports lost messages. Lost messages are not counted in
        // queued, so wait_delivered does not wait for them.
        const ssize_t n = send(m.rig_end, buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) m.overrun = true;
        if (n >= 0 && !o.lost) ++m.queued;
    }
}

// Port 2 gives "/devices/pci0000:00/0000:00:14.0/usb1/1-2"; usb_interface_path appends "/1-2:1.0"
// to that.
std::string usb_path(unsigned port) {
    return "/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(port);
}

std::string hid_name(uint32_t bus, uint16_t vid, uint16_t pid, unsigned seq) {
    char name[32];
    // Bus 3, vendor 0x9901, product 0x0305 and sequence 4 give "0003:9901:0305.0004". Masking bus
    // and sequence to 16 bits holds each field to four digits, so the 19 characters always fit the
    // buffer.
    std::snprintf(name, sizeof name, "%04X:%04X:%04X.%04X", bus & 0xFFFFu, vid, pid, seq & 0xFFFFu);
    return name;
}

std::string usb_interface_path(unsigned port) {
    return usb_path(port) + "/1-" + std::to_string(port) + ":1.0";
}

std::string hid_device_path(uint32_t bus, uint16_t vid, uint16_t pid, unsigned port, unsigned seq) {
    if (bus == bus_usb) return usb_interface_path(port) + "/" + hid_name(bus, vid, pid, seq);
    return "/devices/virtual/misc/uhid/" + hid_name(bus, vid, pid, seq);
}

// The hiddev node that usbhid creates under the interface of a USB HID device.
std::string hiddev_path(unsigned port, int node) {
    return usb_interface_path(port) + "/usbmisc/hiddev" + std::to_string(node);
}

// ---- receiving on a monitor ----------------------------------------------------------

ssize_t monitor_recvmsg(int fd, msghdr* msg, int flags, const inode_key& key) {
    registry& r = reg();
    bool passcred = false;
    {
        std::lock_guard lock(r.mu);
        monitor_state* m = find_monitor_locked(r, key);
        if (m == nullptr) {
            errno = EBADF;
            return -1;
        }
        // The loss is reported before messages still queued, and only once; the next call goes on
        // with those messages.
        if (m->overrun) {
            m->overrun = false;
            errno = ENOBUFS;
            return -1;
        }
        passcred = m->passcred;
    }
    // The mutex is free during the receive, since a blocking call that held it would keep
    // send_to_monitors from ever delivering the awaited message. The buffer is per thread because
    // several threads may be receiving at once.
    static thread_local char buf[sizeof(wire_header) + k_max_message];
    // Only MSG_DONTWAIT is passed on. MSG_TRUNC is handled at the end, because the socket's own
    // length would include the 24-byte header.
    const ssize_t n = real_recv(fd, buf, sizeof buf, flags & MSG_DONTWAIT);
    if (n < 0) return n;
    if (static_cast<size_t>(n) < sizeof(wire_header)) return 0;
    wire_header h{};
    std::memcpy(&h, buf, sizeof h);
    if (h.kind == k_kind_overrun) {
        errno = ENOBUFS;
        return -1;
    }
    {
        std::lock_guard lock(r.mu);
        if (monitor_state* m = find_monitor_locked(r, key)) ++m->received;
    }
    r.received_cv.notify_all();
    const char* payload = buf + sizeof h;
    const size_t len = static_cast<size_t>(n) - sizeof h;

    size_t copied = 0;
    // Scatters the text over the caller's buffers. A 120-byte message with buffers of 100 and 50
    // bytes is copied as 100 and 20; with the 100-byte buffer alone, 20 bytes are dropped and
    // MSG_TRUNC is set.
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
    // The credentials are those the sender of the uevent chose, not those of this process, and the
    // group is always 0. A control buffer that is too small gets no partial record: MSG_CTRUNC is
    // set and the control length becomes 0.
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
        if (passcred && msg->msg_controllen > 0) msg->msg_flags |= MSG_CTRUNC;
        msg->msg_controllen = 0;
    }
    // With MSG_TRUNC in the flags the caller learns the full length, 120 in the case above, even
    // though 100 bytes were copied.
    return static_cast<ssize_t>((flags & MSG_TRUNC) ? len : copied);
}

std::optional<inode_key> monitor_key(int fd) {
    if (!s_any_monitor.load(std::memory_order_acquire)) return std::nullopt;
    auto key = socket_key(fd);
    if (!key) return std::nullopt;
    registry& r = reg();
    std::lock_guard lock(r.mu);
    if (find_monitor_locked(r, *key) == nullptr) return std::nullopt;
    return key;
}

// A descriptor of a node (live or dead): its key.
std::optional<inode_key> node_key(int fd) {
    if (!s_any_node.load(std::memory_order_acquire)) return std::nullopt;
    auto key = socket_key(fd);
    if (!key) return std::nullopt;
    registry& r = reg();
    std::lock_guard lock(r.mu);
    if (find_node_locked(r, *key) == nullptr && !is_dead_node_locked(r, *key)) return std::nullopt;
    return key;
}

bool node_is_dead(const inode_key& key) {
    registry& r = reg();
    std::lock_guard lock(r.mu);
    return is_dead_node_locked(r, key);
}

}  // namespace

// ---- control API ------------------------------------------------------------------------

std::string kernel_uevent(std::string_view action, std::string_view devpath,
                          std::string_view subsystem) {
    unsigned seq = 0;
    {
        registry& r = reg();
        std::lock_guard lock(r.mu);
        // Numbers start at 1000 and rise with every text built, whether or not it is sent. The
        // mutex is taken for this, so the function cannot be called with it held.
        seq = r.seqnum++;
    }
    std::string text;
    text.append(action).append("@").append(devpath).push_back('\0');
    text.append("ACTION=").append(action).push_back('\0');
    text.append("DEVPATH=").append(devpath).push_back('\0');
    text.append("SUBSYSTEM=").append(subsystem).push_back('\0');
    text.append("SEQNUM=").append(std::to_string(seq)).push_back('\0');
    return text;
}

std::string hidraw_devpath(int node, uint16_t vid, uint16_t pid, uint32_t bus, unsigned usb_port,
                           unsigned hid_seq) {
    // Zero stands for the defaults: node 0 gets port 2 and sequence 4. The sequence matches only
    // the first plug that leaves the choice to the registry; the next such plug gets 5, so its
    // caller must pass the number here.
    return hid_device_path(bus, vid, pid,
                           usb_port == 0 ? static_cast<unsigned>(node) + 2 : usb_port,
                           hid_seq == 0 ? 4 : hid_seq) +
           "/hidraw/hidraw" + std::to_string(node);
}

// Creates the node and returns the device's end of the pair, which the caller owns and must close;
// the registry keeps the other end. Returns -1 with EEXIST for a negative or taken number, which
// includes a node that was hung up but not unplugged.
int plug(int node, uint16_t vid, uint16_t pid, uint32_t bus, const plug_options& o) {
    registry& r = reg();
    int sv[2];
    unsigned port = o.usb_port;
    unsigned seq = o.hid_seq;
    {
        std::lock_guard lock(r.mu);
        if (node < 0 || r.nodes.count(node) != 0) {
            errno = EEXIST;
            return -1;
        }
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return -1;
        if (port == 0) port = static_cast<unsigned>(node) + 2;
        if (seq == 0) seq = r.next_hid_seq++;
        node_state& n = r.nodes[node];
        n.vid = vid;
        n.pid = pid;
        n.bus = bus;
        n.usb_port = port;
        n.hid_seq = seq;
        n.lib_end = sv[0];
        n.key = *socket_key(sv[0]);
        // Without messages the node can be opened at once. With messages it stays hidden until
        // just before the hidraw add message, so a program that reacts to that message can open
        // it, while one that tries earlier gets ENOENT, as during a real attach.
        n.openable = !o.emit_uevents;
    }
    s_any_node.store(true, std::memory_order_release);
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
        {
            std::lock_guard lock(r.mu);
            // The mutex was free while messages went out, so another thread may have unplugged the
            // node; the lookup then finds nothing to change.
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
    return sv[1];
}

namespace {
// Hangs the node's socket up (every open descriptor sees it). Caller holds reg().mu.
void hang_up_locked(registry& r, node_state& n) {
    if (n.hung) return;
    // Closing lib_end alone would drop only one of several references, since every open holds a
    // duplicate. The shutdown acts on the socket itself, so blocked reads wake up on all of them
    // and the device's end sees the hang-up too.
    shutdown(n.lib_end, SHUT_RDWR);
    close(n.lib_end);
    n.lib_end = -1;
    n.hung = true;
    r.dead_nodes.push_back(n.key);
}
}  // namespace

// Removes the node, so its number can be plugged again and opens give ENOENT. The state is copied
// before the erase because the paths in the messages are built from it after the mutex is
// released. Returns false for an unknown node.
bool unplug(int node, bool emit_uevents, const uevent_options& o) {
    registry& r = reg();
    node_state n;
    {
        std::lock_guard lock(r.mu);
        auto it = r.nodes.find(node);
        if (it == r.nodes.end()) return false;
        hang_up_locked(r, it->second);
        n = it->second;
        r.nodes.erase(it);
    }
    if (emit_uevents) {
        const std::string hid = hid_device_path(n.bus, n.vid, n.pid, n.usb_port, n.hid_seq);
        const bool usb = n.bus == bus_usb;
        const std::string usb_dev = usb_path(n.usb_port);
        const std::string intf = usb_interface_path(n.usb_port);
        // Messages run from the innermost device outwards, the reverse of plug, so no parent is
        // reported gone before its children.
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

// Breaks the connection but keeps the node registered and sends nothing: opens now fail with
// ENODEV instead of ENOENT. A later unplug still works and sends the messages.
bool hang_up(int node) {
    registry& r = reg();
    std::lock_guard lock(r.mu);
    auto it = r.nodes.find(node);
    if (it == r.nodes.end()) return false;
    hang_up_locked(r, it->second);
    return true;
}

void emit_uevent(std::string_view text, const uevent_options& o) {
    send_to_monitors(text, o);
}

void set_open_error(int node, int error, int count) {
    registry& r = reg();
    std::lock_guard lock(r.mu);
    if (count <= 0) {
        r.open_errors.erase(node);
    } else {
        r.open_errors[node] = {error, count};
    }
}

std::vector<std::string> dev_open_log() {
    registry& r = reg();
    std::lock_guard lock(r.mu);
    return r.dev_log;
}

int open_count(int node) {
    registry& r = reg();
    std::lock_guard lock(r.mu);
    auto it = r.open_counts.find(node);
    return it == r.open_counts.end() ? 0 : it->second;
}

bool wait_delivered(std::chrono::milliseconds timeout) {
    registry& r = reg();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(r.mu);
    for (;;) {
        // Closing a socket wakes nobody on the condition variable, so the wait below runs in
        // slices of 20 ms and each round prunes again. The check precedes the deadline test, so a
        // zero timeout still tests once.
        prune_monitors_locked(r);  // a socket closed meanwhile owes nothing
        if (std::all_of(r.monitors.begin(), r.monitors.end(),
                        [](const monitor_state& m) { return m.received >= m.queued; })) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        r.received_cv.wait_for(lock, std::chrono::milliseconds(20));
    }
}

int monitor_count() {
    registry& r = reg();
    std::lock_guard lock(r.mu);
    prune_monitors_locked(r);
    return static_cast<int>(std::count_if(r.monitors.begin(), r.monitors.end(),
                                          [](const monitor_state& m) { return m.bound; }));
}

int monitor_rcvbuf() {
    registry& r = reg();
    std::lock_guard lock(r.mu);
    return r.monitors.empty() ? 0 : r.monitors.back().rcvbuf;
}

bool monitor_passcred() {
    registry& r = reg();
    std::lock_guard lock(r.mu);
    return !r.monitors.empty() && r.monitors.back().passcred;
}

void set_first_use_hook(void (*hook)()) {
    s_first_use_hook.store(hook, std::memory_order_release);
}

// Hangs up and forgets all nodes without sending messages. Monitors, the dead keys and the running
// numbers stay, so descriptors from before keep failing as removed devices and sequence numbers
// are not reused.
void reset() {
    registry& r = reg();
    std::lock_guard lock(r.mu);
    for (auto& [number, node] : r.nodes) hang_up_locked(r, node);
    r.nodes.clear();
    r.open_errors.clear();
    r.open_counts.clear();
    r.dev_log.clear();
}

}  // namespace zq::vh

// ---- interposed calls -----------------------------------------------------------------

using namespace zq::vh;

namespace {

int open_common(const char* path, int flags, mode_t mode, bool has_mode) {
    if (auto fd = virtual_open(path, flags)) return *fd;
    ZQ_VH_NEXT("open", open_fn);
    return has_mode ? next_fn(path, flags, mode) : next_fn(path, flags);
}

int open64_common(const char* path, int flags, mode_t mode, bool has_mode) {
    if (auto fd = virtual_open(path, flags)) return *fd;
    ZQ_VH_NEXT("open64", open_fn);
    return has_mode ? next_fn(path, flags, mode) : next_fn(path, flags);
}

bool needs_mode(int flags) {
    // O_TMPFILE contains the O_DIRECTORY bit, so all its bits must be compared; a test for any bit
    // would take a plain directory open for one with a mode.
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

}  // namespace

extern "C" {

ZQ_VH_EXPORT int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    const bool has_mode = needs_mode(flags);
    // The mode may be read only when the flags call for it; otherwise the caller passed no third
    // argument, and va_arg would be undefined.
    if (has_mode) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, unsigned));
        va_end(ap);
    }
    return open_common(path, flags, mode, has_mode);
}

ZQ_VH_EXPORT int open64(const char* path, int flags, ...) {
    mode_t mode = 0;
    const bool has_mode = needs_mode(flags);
    if (has_mode) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, unsigned));
        va_end(ap);
    }
    return open64_common(path, flags, mode, has_mode);
}

// Programs built with glibc's fortified headers can call this entry point in place of open, so
// without it their opens would miss the virtual nodes.
ZQ_VH_EXPORT int __open_2(const char* path, int flags) {
    if (auto fd = virtual_open(path, flags)) return *fd;
    ZQ_VH_NEXT("__open_2", open2_fn);
    return next_fn(path, flags);
}

ZQ_VH_EXPORT int __open64_2(const char* path, int flags) {
    if (auto fd = virtual_open(path, flags)) return *fd;
    ZQ_VH_NEXT("__open64_2", open2_fn);
    return next_fn(path, flags);
}

ZQ_VH_EXPORT int openat(int dirfd, const char* path, int flags, ...) {
    mode_t mode = 0;
    const bool has_mode = needs_mode(flags);
    if (has_mode) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, unsigned));
        va_end(ap);
    }
    // An absolute path makes dirfd irrelevant, so the path can be judged alone. A relative path
    // goes to the C library, even if it leads into /dev.
    if (path[0] == '/') {
        if (auto fd = virtual_open(path, flags)) return *fd;
    }
    ZQ_VH_NEXT("openat", openat_fn);
    return has_mode ? next_fn(dirfd, path, flags, mode) : next_fn(dirfd, path, flags);
}

ZQ_VH_EXPORT int openat64(int dirfd, const char* path, int flags, ...) {
    mode_t mode = 0;
    const bool has_mode = needs_mode(flags);
    if (has_mode) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, unsigned));
        va_end(ap);
    }
    if (path[0] == '/') {
        if (auto fd = virtual_open(path, flags)) return *fd;
    }
    ZQ_VH_NEXT("openat64", openat_fn);
    return has_mode ? next_fn(dirfd, path, flags, mode) : next_fn(dirfd, path, flags);
}

ZQ_VH_EXPORT int __openat_2(int dirfd, const char* path, int flags) {
    if (path != nullptr && path[0] == '/') {
        if (auto fd = virtual_open(path, flags)) return *fd;
    }
    ZQ_VH_NEXT("__openat_2", openat2_fn);
    return next_fn(dirfd, path, flags);
}

ZQ_VH_EXPORT int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (auto key = node_key(fd)) {
        registry& r = reg();
        std::lock_guard lock(r.mu);
        node_state* n = find_node_locked(r, *key);
        // The key was recognised, so a missing node means it is dead or was unplugged since the
        // check.
        if (n == nullptr) {
            errno = ENODEV;
            return -1;
        }
        if (request == HIDIOCGRAWINFO) {
            if (arg == nullptr) {
                errno = EFAULT;
                return -1;
            }
            hidraw_devinfo info{};
            info.bustype = n->bus;
            // The kernel's structure has signed 16-bit fields, so vendor 0x9901 is stored as
            // -26367; a reader must convert it back to an unsigned 16-bit value.
            info.vendor = static_cast<__s16>(n->vid);
            info.product = static_cast<__s16>(n->pid);
            std::memcpy(arg, &info, sizeof info);
            return 0;
        }
        errno = EINVAL;
        return -1;
    }
    ZQ_VH_NEXT("ioctl", ioctl_fn);
    return next_fn(fd, request, arg);
}

ZQ_VH_EXPORT ssize_t read(int fd, void* buf, size_t n) {
    ZQ_VH_NEXT("read", read_fn);
    if (auto key = node_key(fd)) {
        const ssize_t got = next_fn(fd, buf, n);
        // The key is taken before the read and its state checked after it, because the unplug may
        // come while the read blocks. Reports queued before the unplug are still returned; only
        // then do reads fail. EINTR is passed on, and errno is consulted only when the read
        // failed.
        if (got <= 0 && node_is_dead(*key) && (got == 0 || errno != EINTR)) {
            errno = EIO;  // a removed hidraw device fails its reads
            return -1;
        }
        return got;
    }
    return next_fn(fd, buf, n);
}

ZQ_VH_EXPORT ssize_t write(int fd, const void* buf, size_t n) {
    ZQ_VH_NEXT("write", write_fn);
    if (auto key = node_key(fd)) {
        if (node_is_dead(*key)) {
            errno = ENODEV;
            return -1;
        }
        // The node can be hung up between the check and this send. MSG_NOSIGNAL keeps that from
        // raising SIGPIPE, and the resulting EPIPE becomes the ENODEV that the check would have
        // given.
        const ssize_t put = send(fd, buf, n, MSG_NOSIGNAL);
        if (put < 0 && (errno == EPIPE || errno == ECONNRESET)) errno = ENODEV;
        return put;
    }
    return next_fn(fd, buf, n);
}

ZQ_VH_EXPORT int socket(int domain, int type, int protocol) noexcept {
    // The type may carry SOCK_CLOEXEC and SOCK_NONBLOCK, which are masked out to compare it and
    // then applied to the application's end.
    const int base = type & ~(SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (domain == AF_NETLINK && protocol == NETLINK_KOBJECT_UEVENT &&
        (base == SOCK_DGRAM || base == SOCK_RAW)) {
        first_use();
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | (type & (SOCK_CLOEXEC | SOCK_NONBLOCK)), 0, sv) !=
            0) {
            return -1;
        }
        // A program started by the process must not inherit the registry's end.
        fcntl(sv[1], F_SETFD, FD_CLOEXEC);
        fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL) | O_NONBLOCK);
        monitor_state m;
        m.rig_end = sv[1];
        m.key = *socket_key(sv[0]);
        registry& r = reg();
        {
            std::lock_guard lock(r.mu);
            prune_monitors_locked(r);
            r.monitors.push_back(m);
        }
        // Set after the monitor is registered and before the descriptor is returned, so the
        // application's first call on it is already recognised.
        s_any_monitor.store(true, std::memory_order_release);
        return sv[0];
    }
    ZQ_VH_NEXT("socket", socket_fn);
    return next_fn(domain, type, protocol);
}

ZQ_VH_EXPORT int bind(int fd, const sockaddr* addr, socklen_t len) noexcept {
    if (auto key = monitor_key(fd)) {
        if (addr == nullptr || len < sizeof(sockaddr_nl) || addr->sa_family != AF_NETLINK) {
            errno = EINVAL;
            return -1;
        }
        sockaddr_nl nl{};
        std::memcpy(&nl, addr, sizeof nl);
        registry& r = reg();
        std::lock_guard lock(r.mu);
        prune_monitors_locked(r);
        monitor_state* m = find_monitor_locked(r, *key);
        if (m == nullptr) {
            errno = EBADF;
            return -1;
        }
        uint32_t port = nl.nl_pid;
        if (port == 0) {
            // Like netlink, port 0 asks for an automatic choice: the process id first, or the
            // present port on a repeated bind. If another bound monitor has it, numbers from
            // 0x80000001 upwards are tried. An explicit port that is taken fails with EADDRINUSE
            // instead.
            port = m->bound ? m->port : static_cast<uint32_t>(getpid());
            auto used = [&](uint32_t p) {
                return std::any_of(
                    r.monitors.begin(), r.monitors.end(),
                    [&](const monitor_state& o) { return &o != m && o.bound && o.port == p; });
            };
            while (used(port)) port = 0x80000000u + r.next_port++;
        } else {
            for (const auto& o : r.monitors) {
                if (&o != m && o.bound && o.port == port) {
                    errno = EADDRINUSE;
                    return -1;
                }
            }
        }
        m->bound = true;
        m->port = port;
        m->groups = nl.nl_groups;
        return 0;
    }
    ZQ_VH_NEXT("bind", bind_fn);
    return next_fn(fd, addr, len);
}

ZQ_VH_EXPORT int getsockname(int fd, sockaddr* addr, socklen_t* len) noexcept {
    if (auto key = monitor_key(fd)) {
        if (addr == nullptr || len == nullptr) {
            errno = EFAULT;
            return -1;
        }
        registry& r = reg();
        std::lock_guard lock(r.mu);
        monitor_state* m = find_monitor_locked(r, *key);
        sockaddr_nl nl{};
        nl.nl_family = AF_NETLINK;
        if (m != nullptr) {
            nl.nl_pid = m->port;
            nl.nl_groups = m->groups;
        }
        // Copies no more than the caller has room for but reports the full size: with a length of
        // 8, eight bytes are written and the length becomes 12. A monitor not yet bound shows port
        // 0 and groups 0.
        std::memcpy(addr, &nl, std::min<size_t>(*len, sizeof nl));
        *len = sizeof nl;
        return 0;
    }
    ZQ_VH_NEXT("getsockname", getsockname_fn);
    return next_fn(fd, addr, len);
}

ZQ_VH_EXPORT int setsockopt(int fd, int level, int name, const void* value,
                            socklen_t len) noexcept {
    ZQ_VH_NEXT("setsockopt", setsockopt_fn);
    if (auto key = monitor_key(fd)) {
        // Netlink options mean nothing to a Unix socket, so they are accepted without effect; the
        // groups of a monitor come from bind alone.
        if (level == SOL_NETLINK) return 0;
        int v = 0;
        if (value != nullptr && len >= sizeof v) std::memcpy(&v, value, sizeof v);
        int rc = 0;
        // Not applied to the real socket, which would attach this process's own credentials;
        // monitor_recvmsg builds them from the wire header instead.
        if (level == SOL_SOCKET && name == SO_PASSCRED) {
            rc = 0;
        } else {
            rc = next_fn(fd, level, name, value, len);
        }
        if (rc == 0 && level == SOL_SOCKET) {
            registry& r = reg();
            std::lock_guard lock(r.mu);
            if (monitor_state* m = find_monitor_locked(r, *key)) {
                if (name == SO_PASSCRED) m->passcred = v != 0;
                // Keeps the largest size successfully requested, so a smaller request made
                // afterwards does not hide it from monitor_rcvbuf.
                if (name == SO_RCVBUF || name == SO_RCVBUFFORCE) m->rcvbuf = std::max(m->rcvbuf, v);
            }
        }
        return rc;
    }
    return next_fn(fd, level, name, value, len);
}

ZQ_VH_EXPORT ssize_t recvmsg(int fd, msghdr* msg, int flags) {
    if (auto key = monitor_key(fd)) {
        if (msg == nullptr) {
            errno = EFAULT;
            return -1;
        }
        return monitor_recvmsg(fd, msg, flags, *key);
    }
    ZQ_VH_NEXT("recvmsg", recvmsg_fn);
    return next_fn(fd, msg, flags);
}

ZQ_VH_EXPORT ssize_t recvfrom(int fd, void* buf, size_t n, int flags, sockaddr* addr,
                              socklen_t* addr_len) {
    if (auto key = monitor_key(fd)) {
        iovec iov{buf, n};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_name = addr;
        // The length is read only when both pointers are given; monitor_recvmsg then writes at
        // most that many address bytes. No control buffer is passed, so credentials are left out
        // here.
        msg.msg_namelen = (addr != nullptr && addr_len != nullptr) ? *addr_len : 0;
        const ssize_t got = monitor_recvmsg(fd, &msg, flags, *key);
        if (got >= 0 && addr != nullptr && addr_len != nullptr) *addr_len = msg.msg_namelen;
        return got;
    }
    ZQ_VH_NEXT("recvfrom", recvfrom_fn);
    return next_fn(fd, buf, n, flags, addr, addr_len);
}

ZQ_VH_EXPORT ssize_t recv(int fd, void* buf, size_t n, int flags) {
    if (auto key = monitor_key(fd)) {
        iovec iov{buf, n};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        return monitor_recvmsg(fd, &msg, flags, *key);
    }
    return real_recv(fd, buf, n, flags);
}

}  // extern "C"
