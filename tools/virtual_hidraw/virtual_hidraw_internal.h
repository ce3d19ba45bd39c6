// SPDX-License-Identifier: MIT
// What the units of the virtual hidraw layer share among themselves: the registry of
// nodes and uevent sockets, its lookups, and how an interposed call reaches the next
// definition of itself. Not for tests; they use virtual_hidraw.h.
//
// The registry's state (node_registry.cpp) is behind one mutex; functions named *_locked
// expect the caller to hold it. The kernel's messages (kernel_uevents.cpp) go through the
// monitors listed here; the interposed calls (interposed_node_calls.cpp,
// interposed_socket_calls.cpp) recognise the layer's descriptors through node_key() and
// monitor_key() and pass everything else on.
#pragma once

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "virtual_hidraw.h"

#define ZQ_VH_EXPORT __attribute__((visibility("default")))

namespace zq::vh {

// ---- the next definition of each interposed call ------------------------------------

// Looked up on first use; a constant-initialised atomic needs no guard, and two threads
// that race on the first use both find the same definition.
template <typename F>
F next_symbol(std::atomic<void*>& cache, const char* name) {
    void* p = cache.load(std::memory_order_acquire);
    if (p == nullptr) {
        p = dlsym(RTLD_NEXT, name);
        cache.store(p, std::memory_order_release);
    }
    return reinterpret_cast<F>(p);
}

#define ZQ_VH_NEXT(name, type)                                \
    static std::atomic<void*> next_cache{nullptr};            \
    const auto next_fn = next_symbol<type>(next_cache, name); \
    if (next_fn == nullptr) {                                 \
        errno = ENOSYS;                                       \
        return -1;                                            \
    }

// The C library's recv (the next definition after the layer's own).
ssize_t real_recv(int fd, void* buf, size_t n, int flags);

// ---- registry -------------------------------------------------------------------------

struct inode_key {
    dev_t dev;
    ino_t ino;
    bool operator==(const inode_key&) const = default;
};

// The inode of a socket descriptor; nullopt for anything else.
std::optional<inode_key> socket_key(int fd);

struct node_state {
    uint16_t vid = 0;
    uint16_t pid = 0;
    uint32_t bus = 0;
    unsigned usb_port = 0;
    unsigned hid_seq = 0;
    std::string name;  // HIDIOCGRAWNAME, HIDIOCGRAWPHYS, HIDIOCGRAWUNIQ
    std::string phys;
    std::string uniq;
    std::string usb_manufacturer;  // the USB device's strings in sysfs
    std::string usb_product;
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

struct registry {
    std::mutex mu;
    std::map<int, node_state> nodes;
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
registry& reg();

// Set once a node was plugged / a uevent socket was made: until then no descriptor of
// the process can be the layer's, and the lookups below are skipped.
extern std::atomic<bool> s_any_node;
extern std::atomic<bool> s_any_monitor;

// Caller holds reg().mu.
void prune_monitors_locked(registry& r);
monitor_state* find_monitor_locked(registry& r, const inode_key& key);
bool is_dead_node_locked(registry& r, const inode_key& key);
node_state* find_node_locked(registry& r, const inode_key& key);
// Hangs the node's socket up (every open descriptor sees it).
void hang_up_locked(registry& r, node_state& n);

// Runs the first-use hook once, before the process's first use of the layer.
void first_use();

// Open of an absolute path: the descriptor, or -1 with errno; nullopt = not virtual.
std::optional<int> virtual_open(const char* path, int flags);

// A descriptor of a uevent socket: its key.
std::optional<inode_key> monitor_key(int fd);
// A descriptor of a node (live or dead): its key.
std::optional<inode_key> node_key(int fd);
bool node_is_dead(const inode_key& key);

// ---- sysfs (virtual_sysfs.cpp) --------------------------------------------------------

// A path under /sys/class/hidraw: the same path in the layer's sysfs tree; nullopt for any
// other path. Every call on such a path is made on the tree's, so /sys/class/hidraw lists
// the plugged nodes only.
std::optional<std::string> sysfs_redirect(const char* path);
// The node's entries: its class link, its hidraw device, its HID device and, on USB, the
// USB device above it with its strings. Called with reg().mu not held.
void sysfs_add_node(int node, const node_state& n);
// Takes them away again; the USB device stays while another plugged node is on its port.
void sysfs_remove_node(int node, const node_state& n, bool usb_port_in_use);
void sysfs_clear();

// ---- messages -------------------------------------------------------------------------

// One receive on a uevent socket (recvmsg, recvfrom and recv all come here).
ssize_t monitor_recvmsg(int fd, msghdr* msg, int flags, const inode_key& key);

}  // namespace zq::vh
