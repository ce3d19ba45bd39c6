// SPDX-License-Identifier: MIT
// The C library calls the virtual hidraw layer takes over for uevent sockets: socket()
// of the kernel's uevent family makes one, bind, getsockname and setsockopt configure it,
// and recvmsg, recvfrom and recv receive from it. Every other call goes on to the next
// definition.
#include <fcntl.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "virtual_hidraw_internal.h"

namespace zq::vh {
namespace {

using socket_fn = int (*)(int, int, int);
using bind_fn = int (*)(int, const sockaddr*, socklen_t);
using getsockname_fn = int (*)(int, sockaddr*, socklen_t*);
using setsockopt_fn = int (*)(int, int, int, const void*, socklen_t);
using recvmsg_fn = ssize_t (*)(int, msghdr*, int);
using recv_fn = ssize_t (*)(int, void*, size_t, int);
using recvfrom_fn = ssize_t (*)(int, void*, size_t, int, sockaddr*, socklen_t*);

}  // namespace

// Both the interposed recv() and monitor_recvmsg() come through here. Going straight to the next
// definition keeps a receive on a uevent socket from re-entering the interposed recv() below. The
// looked-up address stays in the static cache.
ssize_t real_recv(int fd, void* buf, size_t n, int flags) {
    static std::atomic<void*> cache{nullptr};
    const auto fn = next_symbol<recv_fn>(cache, "recv");
    if (fn == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return fn(fd, buf, n, flags);
}

}  // namespace zq::vh

using namespace zq::vh;

extern "C" {

ZQ_VH_EXPORT int socket(int domain, int type, int protocol) noexcept {
    // The flag bits share the type argument, so they are masked off for the comparison: SOCK_RAW |
    // SOCK_CLOEXEC compares as SOCK_RAW. The flags themselves are handed to socketpair() below.
    const int base = type & ~(SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (domain == AF_NETLINK && protocol == NETLINK_KOBJECT_UEVENT &&
        (base == SOCK_DGRAM || base == SOCK_RAW)) {
        first_use();
        int sv[2];
        // SOCK_SEQPACKET keeps message boundaries, so one send is one receive, and it reports a
        // hang-up once the peer is closed, which prune_monitors_locked() relies on. sv[0] goes to
        // the program with the flags it asked for, sv[1] stays in the registry.
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | (type & (SOCK_CLOEXEC | SOCK_NONBLOCK)), 0, sv) !=
            0) {
            return -1;
        }
        // The registry's end must not leak into programs started by exec: a copy held there would
        // outlive this process's registry.
        fcntl(sv[1], F_SETFD, FD_CLOEXEC);
        fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL) | O_NONBLOCK);
        monitor_state m;
        m.rig_end = sv[1];
        // The key is the socket's device and inode, so a duplicate of sv[0] leads to the same
        // monitor.
        m.key = *socket_key(sv[0]);
        registry& r = reg();
        {
            std::lock_guard lock(r.mu);
            prune_monitors_locked(r);
            r.monitors.push_back(m);
        }
        // Set after the entry is in the list and before the descriptor is returned: monitor_key()
        // answers "not a monitor" while this is false, and the first bind() would then go to the
        // Unix socket.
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
            // Port 0 asks for an automatic port. A socket already bound keeps its own, otherwise
            // the process id is tried first. If another bound monitor has it, numbers from
            // 0x80000000 upward are tried until one is free, so the second socket of process 1234
            // gets such a number while the first holds 1234.
            port = m->bound ? m->port : static_cast<uint32_t>(getpid());
            auto used = [&](uint32_t p) {
                return std::any_of(
                    r.monitors.begin(), r.monitors.end(),
                    [&](const monitor_state& o) { return &o != m && o.bound && o.port == p; });
            };
            while (used(port)) port = 0x80000000u + r.next_port++;
        } else {
            // An explicit port must be unique among the bound monitors. The socket itself is left
            // out of the comparison, so binding it again to its own port succeeds.
            for (const auto& o : r.monitors) {
                if (&o != m && o.bound && o.port == port) {
                    errno = EADDRINUSE;
                    return -1;
                }
            }
        }
        m->bound = true;
        m->port = port;
        // send_to_monitors() delivers only when bit 0 of this mask is set. A bind with groups 0
        // gives the socket an address but no messages.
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
        // The monitor can disappear between monitor_key() and this lock. The answer then carries
        // only the address family, with port and groups 0.
        if (m != nullptr) {
            nl.nl_pid = m->port;
            nl.nl_groups = m->groups;
        }
        // At most the caller's capacity is copied, but the full size is reported, so a cut address
        // can be noticed: with room for 8 bytes, 8 are written and *len becomes 12.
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
        // The socket underneath is a Unix one and has no netlink options, so these are accepted
        // without being stored or passed on.
        if (level == SOL_NETLINK) return 0;
        int v = 0;
        // v serves only the bookkeeping below. A null or short value leaves it 0, while the next
        // definition still gets the caller's own arguments.
        if (value != nullptr && len >= sizeof v) std::memcpy(&v, value, sizeof v);
        int rc = 0;
        // Only recorded: monitor_recvmsg() builds the credentials from the message's header, not
        // from the socket pair's peer.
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
                // The largest size ever accepted is kept: after 1048576, a request for 65536
                // leaves 1048576.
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
        // The call is recast as a one-buffer recvmsg() so that all receives share
        // monitor_recvmsg(). There is no control buffer, so credentials are not returned even with
        // SO_PASSCRED on.
        iovec iov{buf, n};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_name = addr;
        // With an address buffer but no length, the capacity is 0 and nothing is written to the
        // buffer.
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
        // msg_flags is dropped here, so a caller of recv() learns of a cut message only by passing
        // MSG_TRUNC and comparing the result with n.
        return monitor_recvmsg(fd, &msg, flags, *key);
    }
    return real_recv(fd, buf, n, flags);
}

}  // extern "C"
