// HID-POS transport of libzq_hidpos, the hid_device's adoption and release of the scanner's
// hidraw node, what its hot-plug monitor (hal/hal_hotplug_monitor.h) reports, init and
// deinit. The reports themselves are in hal_hid_reports.cpp; the object, its threads and
// its locks in hal/hal_hid_device.h.
//
// Descriptors: each has one owner (zq::unique_fd) that closes it once. The node belongs
// to iFdHid from adoption to release, which takes it out under s_tHidFdLock and closes
// it only after the reader's loop has let go of it.
#include "hal/hal_hid_device.h"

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
#include "include/zq_base.h"
#include "include/zq_hal_hid.h"

namespace zq::hid {

namespace {

constexpr int k_scan_nodes = 20;
constexpr auto k_open_retry_time = std::chrono::seconds(2);
constexpr int k_open_retry_step_ms = 50;

void _hid_log_open_failure(const char* path, int error) {
    debug::print(debug::k_events, "cannot open %s: %s%s", path, std::strerror(error),
                 error == EACCES ? " (install the udev rule 70-zq-scanner.rules, or give this "
                                   "user read and write access to the node)"
                                 : "");
}

}  // namespace

hid_device::~hid_device() {
    deinit();
}

// Calls the registered state function with no lock of the callbacks held.
void hid_device::_hid_call_state(uint8_t state) {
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

void hid_device::_hid_report_connect_locked() {
    if (s_ucUsbConnectState != 0 || MyDevFound.load(std::memory_order_relaxed) != 1) return;
    s_ucUsbConnectState = 1;
    _hid_call_state(1);
}

// `node` is the open node whose path is in MyDevPathName.
void hid_device::_hid_adopt_locked(unique_fd node) {
    const int fd = node.get();
    debug::print(debug::k_events, "adopted %s", MyDevPathName);
    std::memcpy(MyUseDevPathName, MyDevPathName, sizeof MyUseDevPathName);
    uint64_t generation = 0;
    {
        std::unique_lock lock(s_tHidFdLock);
        iFdHid = std::move(node);
        generation = ++s_ulHidGeneration;
        MyDevFound.store(1, std::memory_order_release);
    }
    _hid_forget_hold();
    // Registered held, and polled once the reader can find its own entry.
    const int64_t id = m_tReader.add(
        fd, 0, [this, generation](short revents) { _hid_pthread_read(generation, revents); });
    if (id > 0) {
        s_iReaderId.store(id, std::memory_order_release);
        m_tReader.set_events(id, POLLIN);
    }
    rcv_buf_clear();
    _hid_report_connect_locked();
}

void hid_device::_hid_class_close_usb_device() {
    unique_fd node;
    {
        std::unique_lock lock(s_tHidFdLock);
        MyDevFound.store(0, std::memory_order_release);
        node = std::move(iFdHid);
    }
    if (!node.valid()) return;
    debug::print(debug::k_events, "released %s", MyUseDevPathName);
    _hid_forget_hold();
    // Waits for a running reader: the node is closed once the loop no longer watches it.
    if (const int64_t id = s_iReaderId.exchange(0, std::memory_order_acq_rel); id > 0) {
        m_tReader.remove(id);
    }
    node.reset();
    if (s_ucUsbConnectState == 1) {
        s_ucUsbConnectState = 0;
        _hid_call_state(0);
    }
}

// The scan of /dev/hidraw0 .. /dev/hidraw19.
int32_t hid_device::_hid_manual_find_usb() {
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
void hid_device::_hid_resync_locked() {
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
unique_fd hid_device::_hid_open_announced_node(const char* path) {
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
        if (!m_tMonitor.pause(k_open_retry_step_ms)) return {};
    }
}

void hid_device::_hid_on_add(const char* path) {
    std::lock_guard lock(s_tHidDevLock);
    if (MyDevFound.load(std::memory_order_relaxed) != 0) return;
    std::memset(MyDevPathName, 0, sizeof MyDevPathName);
    std::snprintf(MyDevPathName, sizeof MyDevPathName, "%s", path);
    unique_fd node = _hid_open_announced_node(MyDevPathName);
    if (!node.valid()) return;
    _hid_adopt_locked(std::move(node));
}

void hid_device::_hid_on_remove(const char* name) {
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

void hid_device::_hid_on_resync() {
    std::lock_guard lock(s_tHidDevLock);
    _hid_resync_locked();
}

// The report reader found the node gone and handed its release over.
void hid_device::_hid_on_wake() {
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

// ---- lifecycle and registrations ------------------------------------------------------

int32_t hid_device::init(uint16_t vid, uint16_t pid, uint16_t /*unused*/) {
    if (m_tMonitor.running()) return 0;  // init twice without deinit: already running
    s_usVid = vid;
    s_usPid = pid;
    {
        std::lock_guard lock(s_tHidDevLock);
        s_ucUsbConnectState = 0;
    }
    bf_fifo_flow_init(&s_tHhcFifoFlow, s_ucHhcFifoFlowBuf, sizeof s_ucHhcFifoFlowBuf);
    if (const int error = m_tReader.start("zq_listen"); error != 0) {
        errno = error;
        return -1;
    }

    // The monitor listens before the scan, so that no plug falls between the two. Without
    // it nothing is left running: the reader's loop stops again.
    s_ulHidGoneGeneration.store(0, std::memory_order_relaxed);
    hotplug_events events;
    try {
        events.on_add = [this](const char* path) { _hid_on_add(path); };
        events.on_remove = [this](const char* name) { _hid_on_remove(name); };
        events.on_resync = [this] { _hid_on_resync(); };
        events.on_wake = [this] { _hid_on_wake(); };
    } catch (const std::bad_alloc&) {
        m_tReader.stop();
        errno = ENOMEM;
        return -1;
    }
    if (m_tMonitor.start(vid, pid, std::move(events)) != 0) {
        const int error = errno;
        m_tReader.stop();
        errno = error;
        return -1;
    }

    std::lock_guard lock(s_tHidDevLock);
    _hid_manual_find_usb();
    return 0;
}

int32_t hid_device::deinit() {
    m_tMonitor.stop();
    m_tReader.stop();
    std::lock_guard lock(s_tHidDevLock);
    _hid_class_close_usb_device();
    return 0;
}

int32_t hid_device::rcv_data_fun_register(hid_rcv_data_fun_t function) {
    if (function == nullptr) return -1;
    s_fRcvDataFun.store(function, std::memory_order_release);
    return 0;
}

int32_t hid_device::state_fun_register(void* param, hid_state_fun_t function) {
    if (function == nullptr) return -1;
    std::lock_guard lock(s_tHidCallbackLock);
    s_pStateParam = param;
    s_fStateFun = function;
    return 0;
}

void hid_device::set_receiver(transport_events* receiver) {
    s_pReceiver.store(receiver, std::memory_order_release);
}

}  // namespace zq::hid
