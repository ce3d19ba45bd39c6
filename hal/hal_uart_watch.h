// The serial driver's watch for a lost port's device node: kernel uevents of the tty
// subsystem, trusted only when they come from the kernel itself.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace zq::uart_watch {

// One datagram from the uevent socket, with what the socket said about its sender.
struct uevent_datagram {
    const char* data = nullptr;  // "action@devpath", then NUL-separated KEY=VALUE fields
    size_t size = 0;             // bytes received
    int msg_flags = 0;           // recvmsg flags (MSG_TRUNC, MSG_CTRUNC)
    uint32_t sender_pid = 0;     // netlink port ID of the sender; 0 is the kernel
    uint32_t sender_groups = 0;  // multicast group the message came on
    bool has_credentials = false;
    uid_t uid = static_cast<uid_t>(-1);  // sender's user ID from SCM_CREDENTIALS
};

// The name a device node announces itself with in uevents (DEVNAME, relative to /dev), or
// an empty string when `path` is not a node directly under /dev (for example a symbolic
// link that the device manager makes later): then every tty arrival is a candidate.
std::string node_name_of(const char* path);

// True when `message` is a complete kernel message that announces the arrival of a tty
// node named `name` (any tty node when `name` is empty).
bool announces_tty_node(const uevent_datagram& message, std::string_view name);

// The kernel's uevent socket (group 1, credentials passed), or an invalid descriptor.
unique_fd open_uevent_socket();

enum class receive_result {
    message,        // *out describes one datagram in the buffer
    none,           // nothing more to read now
    lost_messages,  // the socket overflowed: messages were dropped
};

// Reads one datagram without waiting into `buffer` (capacity bytes, one kept for a
// terminating 0).
receive_result receive_uevent(int sock, char* buffer, size_t capacity, uevent_datagram* out);

}  // namespace zq::uart_watch
