// SPDX-License-Identifier: MIT
// The kernel's uevent socket as both transports read it: opening it, receiving one
// message together with what the socket says about its sender, and whether that sender is
// the kernel itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/unique_fd.h"

namespace zq {

inline constexpr uint32_t k_uevent_kernel_group = 1;  // the kernel's own messages
// A receive buffer that holds any message the kernel sends (its own limit is 2048 bytes of
// fields after the header).
inline constexpr size_t k_uevent_size = 8192;

// One message as the socket delivered it.
struct uevent_message {
    const char* bytes;  // `length` bytes; nothing past them is read
    size_t length;
    bool truncated;          // MSG_TRUNC or MSG_CTRUNC: the message or its credentials were cut
    bool sender_netlink;     // the sender's address has the size and family of a netlink one
    uint32_t sender_port;    // its port ID; the kernel's is 0
    uint32_t sender_groups;  // its groups; the kernel's messages carry group 1
    bool has_credentials;    // one SCM_CREDENTIALS record of the right size came with it
    uint32_t uid;            // the sender's uid from those credentials
};

// A complete message that the kernel itself sent (port 0, group 1, uid 0). Nothing else
// on the socket is trusted: any process may send to a netlink group it can bind.
inline bool from_kernel(const uevent_message& m) {
    return m.bytes != nullptr && !m.truncated && m.sender_netlink && m.sender_port == 0 &&
           m.sender_groups == k_uevent_kernel_group && m.has_credentials && m.uid == 0;
}

// The kernel's uevent socket, bound to its group with credentials passed and a receive
// buffer for the burst of messages of a plug; non-blocking. Invalid when it cannot be set
// up.
unique_fd open_uevent_socket();

enum class uevent_receive {
    message,        // *out describes one message in the buffer
    none,           // nothing more to read now (or an error the next poll reports again)
    lost_messages,  // the socket overflowed: the kernel dropped messages
};

// Reads one message without waiting into buffer[0, capacity).
uevent_receive receive_uevent(int sock, char* buffer, size_t capacity, uevent_message* out);

}  // namespace zq
