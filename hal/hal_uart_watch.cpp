// The serial driver's uevent rules: whether a kernel message announces the lost port's node.
#include "hal/hal_uart_watch.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace zq::uart_watch {
namespace {

// Netlink group as a bit mask: the socket binds to it, and announces_tty_node compares the
// sender's groups with it.
constexpr uint32_t k_kernel_group = 1;
constexpr int k_socket_buffer = 1 << 20;  // the burst of messages of a plug
constexpr std::string_view k_dev_prefix = "/dev/";

// The value of `key` ("KEY=") among the fields after the header, or nullptr.
const char* field(const uevent_datagram& m, std::string_view key) {
    const char* end = m.data + m.size;
    // The first NUL ends the header, so the search starts behind it. At each turn `at` stands on a
    // NUL, and the loop ends when no byte follows.
    const char* at = static_cast<const char*>(std::memchr(m.data, '\0', m.size));
    while (at != nullptr && at + 1 < end) {
        ++at;
        const char* next = static_cast<const char*>(std::memchr(at, '\0', end - at));
        if (next == nullptr) return nullptr;  // an unterminated field is not trusted
        const std::string_view text(at, static_cast<size_t>(next - at));
        if (text.size() >= key.size() && text.substr(0, key.size()) == key) {
            // Points into the message buffer just past the "=": for "ACTION=add" it is "add",
            // ended by the NUL found above. It holds only until the buffer is filled again.
            return at + key.size();
        }
        at = next;
    }
    return nullptr;
}

}  // namespace

// "/dev/ttyUSB0" gives "ttyUSB0", the form the kernel uses in DEVNAME. An empty result makes
// announces_tty_node accept whichever tty node is added.
std::string node_name_of(const char* path) {
    if (path == nullptr) return {};
    const std::string_view text(path);
    if (text.size() <= k_dev_prefix.size() || text.substr(0, k_dev_prefix.size()) != k_dev_prefix)
        return {};
    struct stat st {};
    // DEVNAME carries the node's own name, so a link's name would never match it.
    if (::lstat(path, &st) != 0 || S_ISLNK(st.st_mode)) return {};
    const std::string_view name = text.substr(k_dev_prefix.size());
    // A path with a step such as "/../" could not equal a DEVNAME either.
    if (name.find("/.") != std::string_view::npos || name.front() == '.') return {};
    return std::string(name);
}

bool announces_tty_node(const uevent_datagram& m, std::string_view name) {
    if (m.data == nullptr || m.size == 0) return false;
    if ((m.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) return false;
    // Port ID 0 is the kernel's; receive_uevent puts in -1 when the sender's address is unusable,
    // which fails here.
    if (m.sender_pid != 0 || m.sender_groups != k_kernel_group) return false;
    if (!m.has_credentials || m.uid != 0) return false;
    // The header: "add@/devpath", terminated within the message.
    const char* header_end = static_cast<const char*>(std::memchr(m.data, '\0', m.size));
    if (header_end == nullptr) return false;
    const std::string_view header(m.data, static_cast<size_t>(header_end - m.data));
    // A header shorter than five characters just compares unequal, as do "remove@/" and
    // "change@/".
    if (header.substr(0, 5) != "add@/") return false;
    const char* action = field(m, "ACTION=");
    const char* subsystem = field(m, "SUBSYSTEM=");
    const char* devname = field(m, "DEVNAME=");
    if (action == nullptr || std::strcmp(action, "add") != 0) return false;
    if (subsystem == nullptr || std::strcmp(subsystem, "tty") != 0) return false;
    if (devname == nullptr || *devname == '\0') return false;
    return name.empty() || name == devname;
}

unique_fd open_uevent_socket() {
    unique_fd sock(
        ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT));
    if (!sock.valid()) return {};
    const int size = k_socket_buffer;
    // The forced size may pass the system's limit but needs a privilege. The plain request is
    // capped, and its failure is tolerated: a smaller buffer only overflows sooner.
    if (::setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
        ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    const int on = 1;
    // Without this option messages carry no sender credentials, and announces_tty_node would
    // refuse them all, so the socket is given up.
    if (::setsockopt(sock.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return {};
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_pid = 0;  // the kernel picks a free port ID
    address.nl_groups = k_kernel_group;
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return {};
    return sock;
}

receive_result receive_uevent(int sock, char* buffer, size_t capacity, uevent_datagram* out) {
    if (capacity < 2) return receive_result::none;
    for (;;) {
        sockaddr_nl sender{};
        // One byte is held back for the NUL written at buffer[n].
        iovec iov{buffer, capacity - 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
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
            // The receive buffer overflowed and messages were dropped. The caller is told, since
            // an announcement may have been among them; an empty queue and other errors both end
            // as none.
            if (errno == ENOBUFS) return receive_result::lost_messages;
            return receive_result::none;
        }
        buffer[n] = '\0';
        *out = uevent_datagram{};
        out->data = buffer;
        // The size leaves out the added NUL, so field() still sees a cut-off last field as
        // unterminated.
        out->size = static_cast<size_t>(n);
        out->msg_flags = msg.msg_flags;
        if (msg.msg_namelen == sizeof sender && sender.nl_family == AF_NETLINK) {
            out->sender_pid = sender.nl_pid;
            out->sender_groups = sender.nl_groups;
        } else {
            out->sender_pid = static_cast<uint32_t>(-1);
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
                c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
                ucred cred{};
                // Copied out because the control data need not be aligned for a ucred.
                std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
                out->has_credentials = true;
                out->uid = cred.uid;
            }
        }
        return receive_result::message;
    }
}

}  // namespace zq::uart_watch
