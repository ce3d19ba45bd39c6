// HID-POS transport of libzq_hidpos: the scanner's hidraw node, its 64-byte reports, the
// receive FIFO, and the hot-plug monitor that follows kernel uevents.
//
// Threads and locks:
//  - s_tHidDevLock serialises everything that adopts or releases the node: init's scan,
//    the hot-plug thread's rules and deinit. It is held while the state function runs
//    (so connection reports strictly alternate), and it is never taken by the report
//    reader or the send path, which the core's connection set-up needs while it waits.
//  - s_tHidFdLock guards the descriptor: send and the report reader hold it shared while
//    they use iFdHid; adoption and release hold it exclusively while they change it, so
//    no closed or reused descriptor is ever read or written. It is never held while the
//    state function runs.
//  - s_tHidSendLock keeps the reports of one frame together when several threads send.
//  - The report reader runs on the listener thread. On a hang-up or read error it
//    removes the descriptor from the listener and hands the release to the hot-plug
//    thread (which owns s_tHidDevLock's work) through s_ulHidGoneGeneration.
//
// Descriptors: each has one owner (zq::unique_fd) that closes it once. The node belongs
// to iFdHid from adoption to release, which takes it out under s_tHidFdLock and closes
// it only after the listener has let go of it; the wake eventfd belongs to the module
// from init to the end of deinit; the netlink socket belongs to the hot-plug thread.
#include <fcntl.h>
#include <linux/hidraw.h>
#include <linux/netlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "base/unique_fd.h"
#include "include/zq_base.h"
#include "include/zq_hal_hid.h"

namespace zq::hid {
namespace {

constexpr size_t k_report_size = 64;
constexpr uint8_t k_report_id = 0x09;
constexpr uint32_t k_max_output_payload = 56;
constexpr uint32_t k_max_input_payload = 62;
constexpr int k_scan_nodes = 20;
constexpr size_t k_path_size = 128;
constexpr size_t k_name_size = 64;
constexpr size_t k_uevent_size = 4096;
constexpr int k_uevent_rcvbuf = 1 << 20;  // the burst of messages of several plugs
constexpr auto k_open_retry_time = std::chrono::seconds(2);
constexpr int k_open_retry_step_ms = 50;
constexpr int k_socket_retry_ms = 1000;
constexpr uint32_t k_kernel_group = 1;

// ---- transport state ------------------------------------------------------------------
// The objects that own a descriptor or a thread are never destroyed: a process may end
// without hal_hid_class_deinit, and its exit must not close descriptors (or, for a
// joinable thread, terminate the process) under the library's running threads.
std::mutex s_tHidDevLock;
std::shared_mutex s_tHidFdLock;
std::mutex s_tHidSendLock;

unique_fd& iFdHid = *new unique_fd;  // s_tHidFdLock: the open node, invalid when none
uint64_t s_ulHidGeneration = 0;      // s_tHidFdLock: counts adoptions
std::atomic<int32_t> MyDevFound{0};  // written under both locks above, read anywhere
uint8_t s_ucUsbConnectState = 0;     // s_tHidDevLock
char MyDevPathName[k_path_size];     // s_tHidDevLock
char MyUseDevPathName[k_path_size];  // s_tHidDevLock
uint16_t s_usVid = 0;                // set by init before the hot-plug thread starts
uint16_t s_usPid = 0;

bf_fifo_flow_t s_tHhcFifoFlow;
uint8_t s_ucHhcFifoFlowBuf[65536];

std::atomic<hid_rcv_data_fun_t> s_fRcvDataFun{nullptr};
std::mutex s_tHidCallbackLock;
hid_state_fun_t s_fStateFun = nullptr;  // s_tHidCallbackLock
void* s_pStateParam = nullptr;          // s_tHidCallbackLock

// ---- hot-plug thread -----------------------------------------------------------------
// The thread owns its netlink socket (its argument) and closes it when it ends.
std::thread& s_thread_socket = *new std::thread;  // init/deinit only
std::atomic<bool> s_isHotplugStop{false};
unique_fd& s_tHotplugWakeFd = *new unique_fd;    // lives from init to the end of deinit
std::atomic<uint64_t> s_ulHidGoneGeneration{0};  // set by the reader: that device is gone

void _hid_wake_hotplug() {
    if (!s_tHotplugWakeFd.valid()) return;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(s_tHotplugWakeFd.get(), &one, sizeof one);
}

void _hid_call_state(uint8_t state) {
    hid_state_fun_t fun = nullptr;
    void* param = nullptr;
    {
        std::lock_guard lock(s_tHidCallbackLock);
        fun = s_fStateFun;
        param = s_pStateParam;
    }
    if (fun != nullptr) fun(param, state);
}

// ---- reports --------------------------------------------------------------------------

void _hid_class_buf_clear() {
    hal_hid_class_rcv_buf_clear();
}

// Report reader, called by the listener thread when the node is readable or hung up.
void _hid_pthread_read(void*) {
    uint8_t report[k_report_size] = {};
    ssize_t got = -1;
    bool gone = false;
    uint64_t generation = 0;
    {
        std::shared_lock lock(s_tHidFdLock);
        const int fd = iFdHid.get();
        if (fd < 0) return;
        generation = s_ulHidGeneration;
        // Look first: the descriptor may have changed since the listener polled, and a
        // blocking read must never wait here.
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, 0);
        if (ready <= 0) return;
        if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            gone = true;
        } else {
            got = read(fd, report, sizeof report);
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) gone = true;
        }
        if (gone) hal_sub_listen_dev(fd);
    }
    if (gone) {
        // Released once, by the hot-plug thread, as the remove rule would.
        s_ulHidGoneGeneration.store(generation, std::memory_order_release);
        _hid_wake_hotplug();
        return;
    }
    if (got < 2 || report[0] != k_report_id) return;
    const uint32_t length =
        std::min<uint32_t>({report[1], k_max_input_payload, static_cast<uint32_t>(got) - 2});
    bf_fifo_flow_write(&s_tHhcFifoFlow, report + 2, length);
    if (hid_rcv_data_fun_t fun = s_fRcvDataFun.load(std::memory_order_acquire)) {
        fun(report + 2, length);
    }
}

// ---- adoption and release (caller holds s_tHidDevLock) -----------------------------

void _hid_report_connect_locked() {
    if (s_ucUsbConnectState != 0 || MyDevFound.load(std::memory_order_relaxed) != 1) return;
    s_ucUsbConnectState = 1;
    _hid_call_state(1);
}

// `node` is the open node whose path is in MyDevPathName.
void _hid_adopt_locked(unique_fd node) {
    const int fd = node.get();
    std::memcpy(MyUseDevPathName, MyDevPathName, sizeof MyUseDevPathName);
    {
        std::unique_lock lock(s_tHidFdLock);
        iFdHid = std::move(node);
        ++s_ulHidGeneration;
        MyDevFound.store(1, std::memory_order_release);
    }
    hal_add_listen_dev(fd, _hid_pthread_read, nullptr);
    _hid_class_buf_clear();
    _hid_report_connect_locked();
}

void _hid_class_close_usb_device() {
    unique_fd node;
    {
        std::unique_lock lock(s_tHidFdLock);
        MyDevFound.store(0, std::memory_order_release);
        node = std::move(iFdHid);
    }
    if (!node.valid()) return;
    hal_sub_listen_dev(node.get());
    node.reset();  // closed once the listener no longer watches it
    if (s_ucUsbConnectState == 1) {
        s_ucUsbConnectState = 0;
        _hid_call_state(0);
    }
}

// The scan of /dev/hidraw0 .. /dev/hidraw19.
int32_t _hid_manual_find_usb() {
    for (int n = 0; n < k_scan_nodes; ++n) {
        if (MyDevFound.load(std::memory_order_relaxed) == 1) break;
        std::memset(MyDevPathName, 0, sizeof MyDevPathName);
        std::snprintf(MyDevPathName, sizeof MyDevPathName, "/dev/hidraw%d", n);
        unique_fd node(open(MyDevPathName, O_RDWR | O_CLOEXEC));
        if (!node.valid()) continue;
        hidraw_devinfo info{};
        if (ioctl(node.get(), HIDIOCGRAWINFO, &info) == 0 &&
            static_cast<uint16_t>(info.vendor) == s_usVid &&
            static_cast<uint16_t>(info.product) == s_usPid) {
            _hid_adopt_locked(std::move(node));
            break;
        }
    }
    _hid_report_connect_locked();
    return 0;
}

// After lost messages: let go of a node that has hung up, then look again.
void _hid_resync_locked() {
    if (MyDevFound.load(std::memory_order_relaxed) == 1) {
        bool dead = false;
        {
            std::shared_lock lock(s_tHidFdLock);
            pollfd p{iFdHid.get(), POLLIN, 0};
            dead = !iFdHid.valid() ||
                   (poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0);
        }
        if (dead) _hid_class_close_usb_device();
    }
    if (MyDevFound.load(std::memory_order_relaxed) == 0) _hid_manual_find_usb();
}

// ---- hot-plug monitor ---------------------------------------------------------------

// The kernel's uevent socket, bound and ready, or an invalid descriptor.
unique_fd _hid_init_hotplug_sock() {
    unique_fd sock(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT));
    if (!sock.valid()) return {};
    const int size = k_uevent_rcvbuf;
    if (setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
        setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    const int on = 1;
    if (setsockopt(sock.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return {};
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_pid = 0;  // the kernel picks a free port ID
    addr.nl_groups = k_kernel_group;
    if (bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return {};
    return sock;
}

// "hidraw" followed by one or more digits, shorter than the name buffer.
bool _hid_is_node_name(const char* name) {
    static constexpr char prefix[] = "hidraw";
    const size_t length = strnlen(name, k_name_size);
    if (length >= k_name_size || length <= sizeof prefix - 1) return false;
    if (std::strncmp(name, prefix, sizeof prefix - 1) != 0) return false;
    return std::all_of(name + sizeof prefix - 1, name + length,
                       [](char c) { return c >= '0' && c <= '9'; });
}

// Waits up to `ms` for the wake descriptor. False when the thread is asked to stop.
bool _hid_hotplug_pause(int ms) {
    pollfd p{s_tHotplugWakeFd.get(), POLLIN, 0};
    if (poll(&p, 1, ms) > 0) {
        uint64_t count = 0;
        [[maybe_unused]] ssize_t r = read(s_tHotplugWakeFd.get(), &count, sizeof count);
    }
    return !s_isHotplugStop.load(std::memory_order_acquire);
}

// Opens a node named by an add message. Right after a plug the node may not have its
// permissions yet (the device manager applies them after the kernel's message), so
// EACCES and ENOENT are retried for a while.
unique_fd _hid_open_announced_node(const char* path) {
    const auto deadline = std::chrono::steady_clock::now() + k_open_retry_time;
    for (;;) {
        unique_fd node(open(path, O_RDWR | O_CLOEXEC));
        if (node.valid()) return node;
        const int error = errno;
        if (error == EINTR) continue;
        if (error != EACCES && error != ENOENT) return {};
        if (std::chrono::steady_clock::now() >= deadline) return {};
        if (!_hid_hotplug_pause(k_open_retry_step_ms)) return {};
    }
}

void _hid_add_rule_locked(const char* text, const char* id) {
    if (std::strncmp(text, "add@", 4) != 0 || std::strstr(text, "usb") == nullptr ||
        MyDevFound.load(std::memory_order_relaxed) != 0) {
        return;
    }
    const char* at = std::strstr(text, id);
    if (at == nullptr) return;
    const char* hidraw = std::strstr(at, "hidraw");
    if (hidraw == nullptr) {
        // Another device of the scanner (the HID device, an input device): look directly.
        _hid_manual_find_usb();
        return;
    }
    const char* slash = std::strchr(hidraw, '/');
    if (slash == nullptr) return;
    char name[k_name_size] = {};
    if (!_hid_is_node_name(slash + 1)) return;
    std::memcpy(name, slash + 1, std::strlen(slash + 1));
    std::memset(MyDevPathName, 0, sizeof MyDevPathName);
    std::snprintf(MyDevPathName, sizeof MyDevPathName, "/dev/%s", name);
    unique_fd node = _hid_open_announced_node(MyDevPathName);
    if (!node.valid()) return;
    _hid_adopt_locked(std::move(node));
}

void _hid_remove_rule_locked(const char* text, const char* id) {
    if (MyDevFound.load(std::memory_order_relaxed) != 1 || std::strncmp(text, "remove@", 7) != 0 ||
        std::strstr(text, "usb") == nullptr) {
        return;
    }
    const char* at = std::strstr(text, id);
    if (at == nullptr) return;
    // Only the message of the node in use: with two scanners of the same IDs, the other
    // one's removal leaves ours alone.
    const char* name = MyUseDevPathName + 5;  // after "/dev/"
    const size_t name_length = std::strlen(name);
    const size_t text_length = std::strlen(text);
    if (name_length == 0 || text_length < name_length + 1) return;
    const char* tail = text + text_length - name_length - 1;
    if (tail < at || *tail != '/' || std::strcmp(tail + 1, name) != 0) return;
    _hid_class_close_usb_device();
}

// One message from the socket. False when there is nothing more to read for now.
bool _hid_hotplug_receive(int sock, char (&buf)[k_uevent_size + 1]) {
    sockaddr_nl sender{};
    iovec iov{buf, k_uevent_size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr msg{};
    msg.msg_name = &sender;
    msg.msg_namelen = sizeof sender;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;

    const ssize_t n = recvmsg(sock, &msg, MSG_DONTWAIT);
    if (n < 0) {
        if (errno == EINTR) return true;
        if (errno == ENOBUFS) {
            // The kernel dropped messages: what they said must be found out again.
            std::lock_guard lock(s_tHidDevLock);
            _hid_resync_locked();
            return true;
        }
        return false;  // EAGAIN, or an error that the next poll reports again
    }
    // Only complete messages from the kernel itself.
    if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) return true;
    if (msg.msg_namelen != sizeof sender || sender.nl_family != AF_NETLINK || sender.nl_pid != 0 ||
        sender.nl_groups != k_kernel_group) {
        return true;
    }
    const ucred* cred = nullptr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
            cred = reinterpret_cast<const ucred*>(CMSG_DATA(c));
        }
    }
    if (cred == nullptr || cred->uid != 0) return true;

    buf[n] = '\0';
    // The header: "action@/devpath".
    const char* at = static_cast<const char*>(std::memchr(buf, '@', strnlen(buf, n)));
    if (at == nullptr || at == buf || at[1] != '/') return true;

    char id[k_name_size] = {};
    std::snprintf(id, sizeof id, "%04X:%04X", s_usVid, s_usPid);
    std::lock_guard lock(s_tHidDevLock);
    _hid_add_rule_locked(buf, id);
    _hid_remove_rule_locked(buf, id);
    return true;
}

void _hid_handle_gone() {
    const uint64_t gone = s_ulHidGoneGeneration.exchange(0, std::memory_order_acq_rel);
    if (gone == 0) return;
    std::lock_guard lock(s_tHidDevLock);
    bool current = false;
    {
        std::shared_lock fd_lock(s_tHidFdLock);
        current = iFdHid.valid() && s_ulHidGeneration == gone;
    }
    if (current) _hid_class_close_usb_device();
}

// Body of the hot-plug thread. It owns the socket (invalid when it could not be set up
// yet) and closes it when it ends.
void _hid_pthread_socket(unique_fd sock) {
    pthread_setname_np(pthread_self(), "zq_hotplug");
    char buf[k_uevent_size + 1] = {};

    while (!s_isHotplugStop.load(std::memory_order_acquire)) {
        pollfd fds[2] = {{s_tHotplugWakeFd.get(), POLLIN, 0}, {sock.get(), POLLIN, 0}};
        const int ready = poll(fds, 2, sock.valid() ? -1 : k_socket_retry_ms);
        if (ready < 0 && errno != EINTR) {
            if (!_hid_hotplug_pause(k_socket_retry_ms)) break;
            continue;
        }
        if (ready > 0 && fds[0].revents != 0) {
            uint64_t count = 0;
            [[maybe_unused]] ssize_t r = read(s_tHotplugWakeFd.get(), &count, sizeof count);
        }
        if (s_isHotplugStop.load(std::memory_order_acquire)) break;
        _hid_handle_gone();

        if (!sock.valid()) {
            // No socket yet: try again, and look for what was missed meanwhile.
            sock = _hid_init_hotplug_sock();
            if (sock.valid()) {
                std::lock_guard lock(s_tHidDevLock);
                _hid_resync_locked();
            }
            continue;
        }
        if (ready > 0 && fds[1].revents != 0) {
            while (!s_isHotplugStop.load(std::memory_order_acquire) &&
                   _hid_hotplug_receive(sock.get(), buf)) {
                _hid_handle_gone();
            }
        }
    }
}

}  // namespace
}  // namespace zq::hid

using namespace zq::hid;

extern "C" {

int32_t hal_hid_class_init(uint16_t vid, uint16_t pid, uint16_t /*unused*/) {
    if (s_thread_socket.joinable()) return 0;  // init twice without deinit: already running
    s_usVid = vid;
    s_usPid = pid;
    {
        std::lock_guard lock(s_tHidDevLock);
        s_ucUsbConnectState = 0;
    }
    bf_fifo_flow_init(&s_tHhcFifoFlow, s_ucHhcFifoFlowBuf, sizeof s_ucHhcFifoFlowBuf);
    hal_listen_init();

    // The monitor listens before the scan, so that no plug falls between the two.
    s_tHotplugWakeFd.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!s_tHotplugWakeFd.valid()) return -1;
    s_isHotplugStop.store(false, std::memory_order_relaxed);
    s_ulHidGoneGeneration.store(0, std::memory_order_relaxed);
    try {
        // A socket that cannot be set up now is tried again by the thread.
        s_thread_socket = std::thread(_hid_pthread_socket, _hid_init_hotplug_sock());
    } catch (const std::exception&) {
        // The socket went with the thread's arguments.
        s_tHotplugWakeFd.reset();
        return -1;
    }

    std::lock_guard lock(s_tHidDevLock);
    _hid_manual_find_usb();
    return 0;
}

int32_t hal_hid_class_deinit(void) {
    if (s_thread_socket.joinable()) {
        s_isHotplugStop.store(true, std::memory_order_release);
        _hid_wake_hotplug();
        s_thread_socket.join();
    }
    hal_listen_close();
    {
        std::lock_guard lock(s_tHidDevLock);
        _hid_class_close_usb_device();
    }
    // The listener has ended, so no reader can still write the wake descriptor.
    s_tHotplugWakeFd.reset();
    return 0;
}

int32_t hal_hid_class_rcv_data_fun_register(hid_rcv_data_fun_t function) {
    if (function == nullptr) return -1;
    s_fRcvDataFun.store(function, std::memory_order_release);
    return 0;
}

int32_t hal_hid_class_state_fun_register(void* param, hid_state_fun_t function) {
    if (function == nullptr) return -1;
    std::lock_guard lock(s_tHidCallbackLock);
    s_pStateParam = param;
    s_fStateFun = function;
    return 0;
}

int32_t hal_hid_class_send(uint8_t* data, uint32_t length) {
    if (data == nullptr || length == 0) return -1;
    if (MyDevFound.load(std::memory_order_acquire) == 0) return -1;
    std::lock_guard send_lock(s_tHidSendLock);
    std::shared_lock fd_lock(s_tHidFdLock);
    if (MyDevFound.load(std::memory_order_relaxed) == 0 || !iFdHid.valid()) return -1;
    uint32_t remaining = length;
    const uint8_t* p = data;
    while (remaining > 0) {
        const uint32_t chunk = std::min(remaining, k_max_output_payload);
        remaining -= chunk;
        uint8_t report[k_report_size] = {};
        report[0] = k_report_id;
        report[1] = static_cast<uint8_t>(chunk);
        std::memcpy(report + 2, p, chunk);
        report[k_report_size - 1] = remaining > 0 ? 1 : 0;
        p += chunk;
        // A lost report shows as a reply that never comes; the loop goes on.
        while (write(iFdHid.get(), report, sizeof report) < 0 && errno == EINTR) {
        }
    }
    return 0;
}

int32_t hal_hid_class_rcv(uint8_t* buffer, uint32_t length, uint16_t timeout) {
    if (MyDevFound.load(std::memory_order_acquire) == 0) return 0;
    return bf_fifo_flow_read_timeout(&s_tHhcFifoFlow, buffer, length, timeout);
}

int32_t hal_hid_class_rcv_buf_clear(void) {
    bf_fifo_flow_set_empty(&s_tHhcFifoFlow);
    return 0;
}

int32_t hal_hid_class_rcv_buf_len(void) {
    return bf_fifo_flow_get_data_len(&s_tHhcFifoFlow);
}

}  // extern "C"
