// SPDX-License-Identifier: MIT
// The kernel's uevent socket: set-up, and one message received with its sender.
#include "hal/hal_uevent_socket.h"

#include <linux/netlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace zq {
namespace {

// Opens a non-blocking netlink socket bound to the kernel's uevent group and turns each datagram
// read from it into a uevent_message. Reading only records the sender's address, credentials and
// truncation; from_kernel judges them afterwards. No state is kept between calls, and a message
// points into the caller's buffer, so it holds only until that buffer is reused.
constexpr int k_socket_buffer = 1 << 20;  // the burst of messages of several plugs

}  // namespace

unique_fd open_uevent_socket() {
    unique_fd sock(
        ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT));
    if (!sock.valid()) return {};
    const int size = k_socket_buffer;
    // SO_RCVBUFFORCE may exceed the system's rmem_max but needs CAP_NET_ADMIN. Without it,
    // SO_RCVBUF asks for the same 1048576 bytes and the kernel caps them silently, so a smaller
    // buffer is accepted.
    if (::setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
        ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    const int on = 1;
    // Set before bind, so that no message is queued without credentials: from_kernel rejects one
    // that has none.
    if (::setsockopt(sock.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return {};
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_pid = 0;  // the kernel picks a free port ID
    address.nl_groups = k_uevent_kernel_group;
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return {};
    return sock;
}

uevent_receive receive_uevent(int sock, char* buffer, size_t capacity, uevent_message* out) {
    for (;;) {
        sockaddr_nl sender{};
        iovec iov{buffer, capacity};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        // Built anew for each try, since recvmsg writes the address and control lengths back into
        // it.
        msghdr msg{};
        msg.msg_name = &sender;
        msg.msg_namelen = sizeof sender;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(sock, &msg, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOBUFS) return uevent_receive::lost_messages;
            return uevent_receive::none;
        }
        uevent_message m{};
        m.bytes = buffer;
        m.length = static_cast<size_t>(n);
        m.truncated = (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
        m.sender_netlink = msg.msg_namelen == sizeof sender && sender.nl_family == AF_NETLINK;
        m.sender_port = sender.nl_pid;
        m.sender_groups = sender.nl_groups;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
                c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
                ucred cred{};
                // Copied out, as CMSG_DATA is not guaranteed to be aligned for a ucred.
                std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
                m.has_credentials = true;
                m.uid = cred.uid;
            }
        }
        *out = m;
        return uevent_receive::message;
    }
}

}  // namespace zq
