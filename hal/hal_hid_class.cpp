// HID-POS transport of libzq_hidpos: adoption and release of the scanner's hidraw node,
// what the hot-plug monitor (hal/hal_hotplug_monitor.h) reports, init and deinit. The
// reports themselves are in hal_hid_reports.cpp; the state and its locks in
// hal/hal_hid_state.h.
//
// Descriptors: each has one owner (zq::unique_fd) that closes it once. The node belongs
// to iFdHid from adoption to release, which takes it out under s_tHidFdLock and closes
// it only after the listener has let go of it.
#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "base/unique_fd.h"
#include "base/zq_debug.h"
#include "hal/hal_hid_state.h"
#include "hal/hal_hotplug_monitor.h"
#include "include/zq_base.h"
#include "include/zq_hal_hid.h"

namespace zq::hid {

// ---- transport state shared with the reports (hal_hid_state.h) ----------------------
// The objects that own a descriptor are never destroyed: a process may end without
// hal_hid_class_deinit, and its exit must not close descriptors under the library's
// running threads.
std::shared_mutex s_tHidFdLock;
unique_fd& iFdHid = *new unique_fd;  // s_tHidFdLock: the open node, invalid when none
uint64_t s_ulHidGeneration = 0;      // s_tHidFdLock: counts adoptions
std::atomic<int32_t> MyDevFound{0};  // written under both locks, read anywhere
bf_fifo_flow_t s_tHhcFifoFlow;
std::atomic<hid_rcv_data_fun_t> s_fRcvDataFun{nullptr};
std::atomic<uint64_t> s_ulHidGoneGeneration{0};  // set by the reader: that device is gone

namespace {

constexpr int k_scan_nodes = 20;
constexpr size_t k_path_size = 128;
constexpr auto k_open_retry_time = std::chrono::seconds(2);
constexpr int k_open_retry_step_ms = 50;

// ---- this unit's state ------------------------------------------------------------------
std::mutex s_tHidDevLock;
uint8_t s_ucUsbConnectState = 0;     // s_tHidDevLock
char MyDevPathName[k_path_size];     // s_tHidDevLock
char MyUseDevPathName[k_path_size];  // s_tHidDevLock
uint16_t s_usVid = 0;                // set by init before the monitor starts
uint16_t s_usPid = 0;
uint8_t s_ucHhcFifoFlowBuf[65536];

std::mutex s_tHidCallbackLock;
hid_state_fun_t s_fStateFun = nullptr;  // s_tHidCallbackLock
void* s_pStateParam = nullptr;          // s_tHidCallbackLock

// Calls the registered state function with no lock held.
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

// ---- adoption and release (caller holds s_tHidDevLock) -----------------------------

void _hid_log_open_failure(const char* path, int error) {
    debug::print(debug::k_events, "cannot open %s: %s%s", path, std::strerror(error),
                 error == EACCES ? " (install the udev rule 70-zq-scanner.rules, or give this "
                                   "user read and write access to the node)"
                                 : "");
}

void _hid_report_connect_locked() {
    if (s_ucUsbConnectState != 0 || MyDevFound.load(std::memory_order_relaxed) != 1) return;
    s_ucUsbConnectState = 1;
    _hid_call_state(1);
}

// `node` is the open node whose path is in MyDevPathName.
void _hid_adopt_locked(unique_fd node) {
    const int fd = node.get();
    debug::print(debug::k_events, "adopted %s", MyDevPathName);
    std::memcpy(MyUseDevPathName, MyDevPathName, sizeof MyUseDevPathName);
    {
        std::unique_lock lock(s_tHidFdLock);
        iFdHid = std::move(node);
        ++s_ulHidGeneration;
        MyDevFound.store(1, std::memory_order_release);
    }
    _hid_forget_hold();
    hal_add_listen_dev(fd, _hid_pthread_read, nullptr);
    hal_hid_class_rcv_buf_clear();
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
    debug::print(debug::k_events, "released %s", MyUseDevPathName);
    _hid_forget_hold();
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
        if (!node.valid()) {
            if (errno != ENOENT) _hid_log_open_failure(MyDevPathName, errno);
            continue;
        }
        hidraw_devinfo info{};
        if (ioctl(node.get(), HIDIOCGRAWINFO, &info) != 0) {
            debug::print(debug::k_events, "%s: HIDIOCGRAWINFO failed (%s), not used", MyDevPathName,
                         std::strerror(errno));
            continue;
        }
        if (static_cast<uint16_t>(info.vendor) == s_usVid &&
            static_cast<uint16_t>(info.product) == s_usPid) {
            _hid_adopt_locked(std::move(node));
            break;
        }
        debug::print(debug::k_events, "%s is %04X:%04X, not the scanner (%04X:%04X)", MyDevPathName,
                     static_cast<uint16_t>(info.vendor), static_cast<uint16_t>(info.product),
                     s_usVid, s_usPid);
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

// ---- what the hot-plug monitor reports (on its thread) --------------------------------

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
        if ((error != EACCES && error != ENOENT) || std::chrono::steady_clock::now() >= deadline) {
            _hid_log_open_failure(path, error);
            return {};
        }
        if (!hotplug_pause(k_open_retry_step_ms)) return {};
    }
}

void _hid_on_add(const char* path) {
    std::lock_guard lock(s_tHidDevLock);
    if (MyDevFound.load(std::memory_order_relaxed) != 0) return;
    std::memset(MyDevPathName, 0, sizeof MyDevPathName);
    std::snprintf(MyDevPathName, sizeof MyDevPathName, "%s", path);
    unique_fd node = _hid_open_announced_node(MyDevPathName);
    if (!node.valid()) return;
    _hid_adopt_locked(std::move(node));
}

void _hid_on_remove(const char* name) {
    std::lock_guard lock(s_tHidDevLock);
    if (MyDevFound.load(std::memory_order_relaxed) != 1) return;
    // Only the node in use: with two scanners of the same IDs, the other one's removal
    // leaves ours alone.
    if (std::strcmp(MyUseDevPathName + 5, name) != 0) {  // after "/dev/"
        debug::print(debug::k_events, "removal of %s left alone: the scanner in use is %s", name,
                     MyUseDevPathName);
        return;
    }
    _hid_class_close_usb_device();
}

void _hid_on_resync() {
    std::lock_guard lock(s_tHidDevLock);
    _hid_resync_locked();
}

// The report reader found the node gone and handed its release over.
void _hid_on_wake() {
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

constexpr hotplug_events k_hotplug_events = {
    .on_add = _hid_on_add,
    .on_remove = _hid_on_remove,
    .on_resync = _hid_on_resync,
    .on_wake = _hid_on_wake,
};

}  // namespace
}  // namespace zq::hid

using namespace zq::hid;

extern "C" {

int32_t hal_hid_class_init(uint16_t vid, uint16_t pid, uint16_t /*unused*/) {
    if (hotplug_running()) return 0;  // init twice without deinit: already running
    s_usVid = vid;
    s_usPid = pid;
    {
        std::lock_guard lock(s_tHidDevLock);
        s_ucUsbConnectState = 0;
    }
    bf_fifo_flow_init(&s_tHhcFifoFlow, s_ucHhcFifoFlowBuf, sizeof s_ucHhcFifoFlowBuf);
    if (const int32_t error = hal_listen_init(); error != 0) {
        errno = error;
        return -1;
    }

    // The monitor listens before the scan, so that no plug falls between the two. Without
    // it nothing is left running: the listener stops again.
    s_ulHidGoneGeneration.store(0, std::memory_order_relaxed);
    if (hotplug_start(vid, pid, k_hotplug_events) != 0) {
        const int error = errno;
        hal_listen_close();
        errno = error;
        return -1;
    }

    std::lock_guard lock(s_tHidDevLock);
    _hid_manual_find_usb();
    return 0;
}

int32_t hal_hid_class_deinit(void) {
    hotplug_stop();
    hal_listen_close();
    std::lock_guard lock(s_tHidDevLock);
    _hid_class_close_usb_device();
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

}  // extern "C"
