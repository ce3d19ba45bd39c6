// SPDX-License-Identifier: MIT
// HID-POS transport of libzq_hidpos, the hid_device's adoption and release of the scanner's
// hidraw node, what its hot-plug monitor (hal/hid/hal_hotplug_monitor.h) reports, init and
// deinit. The reports themselves are in hal_hid_reports.cpp; the object, its threads and
// its locks in hal/hid/hal_hid_device.h.
//
// Nodes held by other objects: adopted_nodes below lists every node that a hid_device of
// the process has adopted; an object neither opens nor adopts a node listed by another.
//
// Descriptors: each has one owner (zq::unique_fd) that closes it once. The node belongs
// to iFdHid from adoption to release, which takes it out under s_tHidFdLock and closes
// it only after the reader's loop has let go of it.
#include "hal/hid/hal_hid_device.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <vector>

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

// The process-wide registry of adopted nodes (see hal/hid/hal_hid_device.h): the paths of the
// nodes the hid_device objects hold, and the started objects, which it wakes when one of
// them lets go of a node. Its mutex is taken under an object's s_tHidDevLock, and under it
// nothing of an object is called but _hid_rescan_wanted(). Never destroyed: objects of
// static storage duration may let go of their nodes while the process exits.
class adopted_nodes {
  public:
    static adopted_nodes& instance() {
        static adopted_nodes* const nodes = new adopted_nodes;
        return *nodes;
    }

    // Whether an object holds the node at `path`.
    bool held(const char* path) {
        std::lock_guard lock(mu_);
        return find(path) != paths_.end();
    }
    // Lists the node for its adopter; false when another object holds it (or no memory).
    bool claim(const char* path) {
        std::lock_guard lock(mu_);
        if (find(path) != paths_.end()) return false;
        try {
            paths_.emplace_back(path);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }
    // Takes the node off the list and tells every other started object.
    void release(const char* path, const hid_device* by) {
        std::lock_guard lock(mu_);
        if (auto it = find(path); it != paths_.end()) paths_.erase(it);
        for (hid_device* device : devices_) {
            if (device != by) device->_hid_rescan_wanted();
        }
    }
    // From the end of init to the start of deinit, an object is told of released nodes.
    bool join(hid_device* device) {
        std::lock_guard lock(mu_);
        try {
            devices_.push_back(device);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }
    void leave(const hid_device* device) {
        std::lock_guard lock(mu_);
        std::erase(devices_, device);
    }

  private:
    adopted_nodes() = default;
    std::vector<std::string>::iterator find(const char* path) {
        for (auto it = paths_.begin(); it != paths_.end(); ++it) {
            if (*it == path) return it;
        }
        return paths_.end();
    }

    std::mutex mu_;
    std::vector<std::string> paths_;    // mu_
    std::vector<hid_device*> devices_;  // mu_
};

// The report reader's loop and the hot-plug monitor that sharing devices run on (see
// hal/hid/hal_hid_device.h): started with the first device that joins, stopped with the last.
// Its mutex is taken by init and deinit with no lock of a device held, and never by the
// pair's own threads. Never destroyed, like the registry above.
class shared_threads {
  public:
    static shared_threads& instance() {
        static shared_threads* const threads = new shared_threads;
        return *threads;
    }

    // 0, or -1 with errno set (nothing of the pair left running when it was not yet).
    int32_t acquire(uint16_t vid, uint16_t pid) {
        std::lock_guard lock(mu_);
        if (users_ > 0 && (vid != vid_ || pid != pid_)) {
            errno = EINVAL;  // one monitor follows one kind of scanner
            return -1;
        }
        if (users_ == 0) {
            if (const int error = reader.start("zq_listen"); error != 0) {
                errno = error;
                return -1;
            }
            monitor.stop();  // joins a thread that was stopped from itself
            if (monitor.start(vid, pid) != 0) {
                const int error = errno;
                reader.stop();
                errno = error;
                return -1;
            }
            vid_ = vid;
            pid_ = pid;
        }
        ++users_;
        return 0;
    }
    void release() {
        std::lock_guard lock(mu_);
        if (users_ == 0 || --users_ > 0) return;
        monitor.stop();
        reader.stop();
    }

    event_loop reader;
    hotplug_monitor monitor;

  private:
    shared_threads() = default;

    std::mutex mu_;
    int users_ = 0;  // mu_: started devices that share the pair
    uint16_t vid_ = 0;
    uint16_t pid_ = 0;
};

int32_t hid_host::acquire(uint16_t vid, uint16_t pid) {
    if (users_ > 0 && (vid != vid_ || pid != pid_)) {
        errno = EINVAL;  // one monitor follows one kind of scanner
        return -1;
    }
    if (users_ == 0) {
        if (monitor_.start_hosted(loop_, vid, pid) != 0) return -1;
        vid_ = vid;
        pid_ = pid;
    }
    ++users_;
    return 0;
}

void hid_host::release() {
    if (users_ == 0 || --users_ > 0) return;
    monitor_.stop();
}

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

bool hid_device::_hid_rule_set_locked() const {
    return !match_.path.empty() || !match_.serial.empty();
}

// Whether the node `info` tells of is the scanner to adopt: of the scanner's IDs, and the
// one followed, or else one that fits the rule.
bool hid_device::_hid_wanted_locked(const hid_scanner_info& info) const {
    if (info.vid != s_usVid || info.pid != s_usPid) return false;
    if (following_ && !follow_serial_.empty()) return info.serial == follow_serial_;
    if (following_ && !follow_phys_.empty()) return info.phys == follow_phys_;
    if (!match_.path.empty() && info.path != match_.path) return false;
    if (!match_.serial.empty() && info.serial != match_.serial) return false;
    return true;
}

// Adopts `node` (its path in MyDevPathName) unless another object holds it. True when done.
bool hid_device::_hid_try_adopt_locked(unique_fd node, const hid_scanner_info& info) {
    if (!adopted_nodes::instance().claim(MyDevPathName)) {
        debug::print(debug::k_events, "%s is in use by another device object, not used",
                     MyDevPathName);
        return false;
    }
    claimed_ = true;
    // A real node is also listed by its device number, in the list the serial ports of the
    // process are in, so no other object of the process takes it by another path.
    struct stat st {};
    if (fstat(node.get(), &st) == 0 && S_ISCHR(st.st_mode)) {
        held_ = held_node::claim(st.st_rdev);
        if (!held_.held()) {
            debug::print(debug::k_events, "%s is in use by another device object, not used",
                         MyDevPathName);
            claimed_ = false;
            adopted_nodes::instance().release(MyDevPathName, this);
            return false;
        }
    }
    if (_hid_adopt_locked(std::move(node), info)) return true;
    held_.reset();
    claimed_ = false;
    adopted_nodes::instance().release(MyDevPathName, this);
    return false;
}

// `node` is the open node whose path is in MyDevPathName, claimed in adopted_nodes. False
// (and the node closed) when the reader's loop has no room for it.
bool hid_device::_hid_adopt_locked(unique_fd node, const hid_scanner_info& info) {
    const int fd = node.get();
    // Only adoption (under s_tHidDevLock) changes the generation: read without s_tHidFdLock.
    const uint64_t generation = s_ulHidGeneration + 1;
    // Registered held, and polled once the reader can find its own entry.
    const int64_t id = reader_->add(
        fd, 0, [this, generation](short revents) { _hid_pthread_read(generation, revents); });
    if (id <= 0) {
        debug::print(debug::k_events, "%s cannot be read (%s), not used", MyDevPathName,
                     std::strerror(errno));
        return false;
    }
    debug::print(debug::k_events, "adopted %s (serial \"%s\", %s)", MyDevPathName,
                 info.serial.c_str(), info.phys.c_str());
    std::memcpy(MyUseDevPathName, MyDevPathName, sizeof MyUseDevPathName);
    if (_hid_rule_set_locked()) {
        // From now on this scanner is followed. The strings' room was reserved by set_match.
        following_ = true;
        follow_serial_ = info.serial;
        follow_phys_ = info.phys;
    }
    {
        std::unique_lock lock(s_tHidFdLock);
        iFdHid = std::move(node);
        s_ulHidGeneration = generation;
        MyDevFound.store(1, std::memory_order_release);
    }
    _hid_forget_hold();
    s_iReaderId.store(id, std::memory_order_release);
    reader_->set_events(id, POLLIN);
    rcv_buf_clear();
    _hid_report_connect_locked();
    return true;
}

std::string hid_device::adopted_node() {
    std::lock_guard lock(s_tHidDevLock);
    if (MyDevFound.load(std::memory_order_acquire) == 0) return {};
    return MyUseDevPathName;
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
        reader_->remove(id);
    }
    node.reset();
    held_.reset();
    if (claimed_) {
        claimed_ = false;
        adopted_nodes::instance().release(MyUseDevPathName, this);
    }
    if (s_ucUsbConnectState == 1) {
        s_ucUsbConnectState = 0;
        _hid_call_state(0);
    }
}

// The scan of /dev/hidraw0 .. /dev/hidraw19, or of every hidraw node (match_.every_node).
int32_t hid_device::_hid_manual_find_usb() {
    std::vector<std::string> listed;
    if (match_.every_node) {
        try {
            listed = hidraw_nodes();
        } catch (const std::bad_alloc&) {
            debug::print(debug::k_events, "no memory to list the hidraw nodes");
        }
    }
    const int nodes = match_.every_node ? static_cast<int>(listed.size()) : k_scan_nodes;
    int absent = 0;
    for (int n = 0; n < nodes; ++n) {
        if (MyDevFound.load(std::memory_order_relaxed) == 1) break;
        std::memset(MyDevPathName, 0, sizeof MyDevPathName);
        if (match_.every_node) {
            std::snprintf(MyDevPathName, sizeof MyDevPathName, "%s",
                          listed[static_cast<size_t>(n)].c_str());
        } else {
            std::snprintf(MyDevPathName, sizeof MyDevPathName, "/dev/hidraw%d", n);
        }
        if (adopted_nodes::instance().held(MyDevPathName)) {
            debug::print(debug::k_events, "%s is in use by another device object, not opened",
                         MyDevPathName);
            continue;
        }
        unique_fd node(open(MyDevPathName, O_RDWR | O_CLOEXEC));
        if (!node.valid()) {
            if (errno != ENOENT) {
                _hid_log_open_failure(MyDevPathName, errno);
            } else {
                ++absent;
            }
            continue;
        }
        hid_scanner_info info;
        if (!read_scanner_info(node.get(), MyDevPathName, info)) {
            debug::print(debug::k_events, "%s: HIDIOCGRAWINFO failed (%s), not used", MyDevPathName,
                         std::strerror(errno));
            continue;
        }
        if (info.vid != s_usVid || info.pid != s_usPid) {
            debug::print(debug::k_events, "%s is %04X:%04X, not the scanner (%04X:%04X)",
                         MyDevPathName, info.vid, info.pid, s_usVid, s_usPid);
            continue;
        }
        if (!_hid_wanted_locked(info)) {
            debug::print(debug::k_events, "%s (serial \"%s\", %s) is not the scanner asked for",
                         MyDevPathName, info.serial.c_str(), info.phys.c_str());
            continue;
        }
        if (_hid_try_adopt_locked(std::move(node), info)) break;
    }
    if (MyDevFound.load(std::memory_order_relaxed) == 0 && match_.every_node) {
        debug::print(debug::k_events,
                     "no scanner (%04X:%04X) found among the %d hidraw nodes: %d gone, %d "
                     "rejected as said above; waiting for one to be plugged in",
                     s_usVid, s_usPid, nodes, absent, nodes - absent);
    } else if (MyDevFound.load(std::memory_order_relaxed) == 0) {
        debug::print(debug::k_events,
                     "no scanner (%04X:%04X) found on /dev/hidraw0 .. /dev/hidraw%d: %d nodes "
                     "absent, %d rejected as said above; waiting for one to be plugged in",
                     s_usVid, s_usPid, k_scan_nodes - 1, absent, k_scan_nodes - absent);
    }
    _hid_report_connect_locked();
    return 0;
}

// Whether the node held is gone: the kernel hangs up a removed node's descriptors before
// it announces the removal, so a node that still polls clean is not the one removed.
bool hid_device::_hid_node_hung_up() {
    std::shared_lock lock(s_tHidFdLock);
    pollfd p{iFdHid.get(), POLLIN, 0};
    return !iFdHid.valid() ||
           (poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0);
}

// After lost messages: let go of a node that has hung up, then look again.
void hid_device::_hid_resync_locked() {
    if (MyDevFound.load(std::memory_order_relaxed) == 1 && _hid_node_hung_up()) {
        _hid_class_close_usb_device();
    }
    if (MyDevFound.load(std::memory_order_relaxed) == 0) _hid_manual_find_usb();
}

// ---- what the hot-plug monitor reports (on its thread) --------------------------------

// Opens a node named by an add message. Right after a plug the node may not have its
// permissions yet (the device manager applies them after the kernel's message), so
// EACCES and ENOENT are retried for a while, on the device's own monitor (the shared one
// tries again from timed wake-ups instead, see _hid_retry_open_locked).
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
        if (!monitor_->pause(k_open_retry_step_ms)) return {};
    }
}

void hid_device::_hid_on_add(const char* path) {
    std::lock_guard lock(s_tHidDevLock);
    if (MyDevFound.load(std::memory_order_relaxed) != 0) return;
    std::memset(MyDevPathName, 0, sizeof MyDevPathName);
    std::snprintf(MyDevPathName, sizeof MyDevPathName, "%s", path);
    if (adopted_nodes::instance().held(MyDevPathName)) {
        debug::print(debug::k_events, "%s is in use by another device object, not opened",
                     MyDevPathName);
        return;
    }
    if (!shared_ && host_ == nullptr) {
        _hid_adopt_announced_locked(_hid_open_announced_node(MyDevPathName));
        return;
    }
    // The shared or hosted monitor tries once now, and again later from its timed wake-ups.
    unique_fd node(open(MyDevPathName, O_RDWR | O_CLOEXEC));
    if (!node.valid()) {
        const int error = errno;
        if (error != EACCES && error != ENOENT && error != EINTR) {
            _hid_log_open_failure(MyDevPathName, error);
            return;
        }
        std::memcpy(retry_path_, MyDevPathName, sizeof retry_path_);
        const auto now = std::chrono::steady_clock::now();
        retry_next_ = now + std::chrono::milliseconds(k_open_retry_step_ms);
        retry_until_ = now + k_open_retry_time;
        retry_pending_.store(true, std::memory_order_release);
        monitor_->wake_in(k_open_retry_step_ms);
        return;
    }
    _hid_adopt_announced_locked(std::move(node));
}

// The node of MyDevPathName, open (or invalid: nothing to do), announced by a message.
void hid_device::_hid_adopt_announced_locked(unique_fd node) {
    if (!node.valid()) return;
    // The kernel's message named the scanner's IDs already; a rule also needs the
    // node's serial number and physical path.
    hid_scanner_info info;
    const bool known = read_scanner_info(node.get(), MyDevPathName, info);
    if (_hid_rule_set_locked() && (!known || !_hid_wanted_locked(info))) {
        debug::print(debug::k_events, "%s (serial \"%s\", %s) is not the scanner asked for",
                     MyDevPathName, info.serial.c_str(), info.phys.c_str());
        return;
    }
    _hid_try_adopt_locked(std::move(node), info);
}

// A timed wake-up of the shared monitor: the announced node that could not be opened is
// tried again when its time has come, until it opens, fails otherwise or its time is up.
void hid_device::_hid_retry_open_locked() {
    if (!retry_pending_.load(std::memory_order_relaxed)) return;
    if (MyDevFound.load(std::memory_order_relaxed) != 0) {
        retry_pending_.store(false, std::memory_order_relaxed);  // a scanner came meanwhile
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now < retry_next_) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(retry_next_ - now).count();
        monitor_->wake_in(static_cast<int>(left));
        return;
    }
    std::memcpy(MyDevPathName, retry_path_, sizeof MyDevPathName);
    if (adopted_nodes::instance().held(MyDevPathName)) {
        retry_pending_.store(false, std::memory_order_relaxed);
        return;
    }
    unique_fd node(open(MyDevPathName, O_RDWR | O_CLOEXEC));
    if (!node.valid()) {
        const int error = errno;
        if ((error == EACCES || error == ENOENT || error == EINTR) && now < retry_until_) {
            retry_next_ = now + std::chrono::milliseconds(k_open_retry_step_ms);
            monitor_->wake_in(k_open_retry_step_ms);
            return;
        }
        retry_pending_.store(false, std::memory_order_relaxed);
        _hid_log_open_failure(MyDevPathName, error);
        return;
    }
    retry_pending_.store(false, std::memory_order_relaxed);
    _hid_adopt_announced_locked(std::move(node));
}

void hid_device::_hid_on_remove(const char* name) {
    std::lock_guard lock(s_tHidDevLock);
    // A node gone before it could be opened is not tried again.
    if (retry_pending_.load(std::memory_order_relaxed) &&
        std::strcmp(retry_path_ + 5, name) == 0) {  // after "/dev/"
        debug::print(debug::k_events, "%s was removed before it could be opened", retry_path_);
        retry_pending_.store(false, std::memory_order_relaxed);
    }
    if (MyDevFound.load(std::memory_order_relaxed) != 1) return;
    // Only the node in use: with two scanners of the same IDs, the other one's removal
    // leaves ours alone.
    if (std::strcmp(MyUseDevPathName + 5, name) != 0) {  // after "/dev/"
        debug::print(debug::k_events, "removal of %s left alone: the scanner in use is %s", name,
                     MyUseDevPathName);
        return;
    }
    // The message may be that of a node which had the same name before ours.
    if (match_.removal_needs_hang_up && !_hid_node_hung_up()) {
        debug::print(debug::k_events,
                     "removal of %s left alone: the node in use is still there (the message "
                     "is of the node it replaced)",
                     name);
        return;
    }
    _hid_class_close_usb_device();
}

void hid_device::_hid_on_resync() {
    std::lock_guard lock(s_tHidDevLock);
    _hid_resync_locked();
}

// The report reader found the node gone and handed its release over, or another object
// let go of a node that may be the one to adopt.
void hid_device::_hid_on_wake() {
    if (retry_pending_.load(std::memory_order_acquire)) {
        std::lock_guard lock(s_tHidDevLock);
        _hid_retry_open_locked();
    }
    if (const uint64_t gone = s_ulHidGoneGeneration.exchange(0, std::memory_order_acq_rel);
        gone != 0) {
        std::lock_guard lock(s_tHidDevLock);
        bool current = false;
        {
            std::shared_lock fd_lock(s_tHidFdLock);
            current = iFdHid.valid() && s_ulHidGeneration == gone;
        }
        if (current) _hid_class_close_usb_device();
    }
    if (rescan_wanted_.exchange(false, std::memory_order_acq_rel)) {
        std::lock_guard lock(s_tHidDevLock);
        if (MyDevFound.load(std::memory_order_relaxed) == 0) _hid_manual_find_usb();
    }
}

void hid_device::_hid_rescan_wanted() {
    rescan_wanted_.store(true, std::memory_order_release);
    monitor_->wake();
}

// ---- lifecycle and registrations ------------------------------------------------------

int32_t hid_device::init(uint16_t vid, uint16_t pid, uint16_t /*unused*/) {
    if (started_.load(std::memory_order_acquire)) return 0;  // init twice without deinit
    s_usVid = vid;
    s_usPid = pid;
    {
        std::lock_guard lock(s_tHidDevLock);
        s_ucUsbConnectState = 0;
    }
    const uint32_t fifo_size = host_ != nullptr ? uint32_t{k_report_size} : uint32_t{65536};
    if (fifo_size_ != fifo_size) {
        s_ucHhcFifoFlowBuf.reset(new (std::nothrow) uint8_t[fifo_size]());
        if (!s_ucHhcFifoFlowBuf) {
            fifo_size_ = 0;
            errno = ENOMEM;
            return -1;
        }
        fifo_size_ = fifo_size;
    }
    bf_fifo_flow_init(&s_tHhcFifoFlow, s_ucHhcFifoFlowBuf.get(), fifo_size_);
    // The monitor listens before the scan, so that no plug falls between the two. When a
    // part cannot start, nothing is left running.
    if (host_ != nullptr) {
        if (host_->acquire(vid, pid) != 0) return -1;
    } else if (shared_) {
        if (shared_threads::instance().acquire(vid, pid) != 0) return -1;
    } else if (const int error = own_reader_.start("zq_listen"); error != 0) {
        errno = error;
        return -1;
    }
    const auto give_up = [this](int error) {
        if (subscription_ > 0) monitor_->unsubscribe(subscription_);
        subscription_ = 0;
        if (host_ != nullptr) {
            host_->release();
        } else if (shared_) {
            shared_threads::instance().release();
        } else {
            own_monitor_.stop();
            own_reader_.stop();
        }
        errno = error;
        return -1;
    };

    s_ulHidGoneGeneration.store(0, std::memory_order_relaxed);
    rescan_wanted_.store(false, std::memory_order_relaxed);
    retry_pending_.store(false, std::memory_order_relaxed);
    hotplug_events events;
    try {
        events.on_add = [this](const char* path) { _hid_on_add(path); };
        events.on_remove = [this](const char* name) { _hid_on_remove(name); };
        events.on_resync = [this] { _hid_on_resync(); };
        events.on_wake = [this] { _hid_on_wake(); };
    } catch (const std::bad_alloc&) {
        return give_up(ENOMEM);
    }
    subscription_ = monitor_->subscribe(std::move(events));
    if (subscription_ <= 0) return give_up(ENOMEM);
    if (!shared_ && host_ == nullptr && own_monitor_.start(vid, pid) != 0) return give_up(errno);
    if (!adopted_nodes::instance().join(this)) return give_up(ENOMEM);
    started_.store(true, std::memory_order_release);

    std::lock_guard lock(s_tHidDevLock);
    _hid_manual_find_usb();
    return 0;
}

int32_t hid_device::host_on(hid_host& host) {
    if (started_.load(std::memory_order_acquire)) {
        errno = EBUSY;
        return -1;
    }
    shared_ = false;
    host_ = &host;
    reader_ = &host.reader();
    monitor_ = &host.monitor();
    return 0;
}

int32_t hid_device::share_threads() {
    if (started_.load(std::memory_order_acquire)) {
        errno = EBUSY;
        return -1;
    }
    shared_ = true;
    host_ = nullptr;
    reader_ = &shared_threads::instance().reader;
    monitor_ = &shared_threads::instance().monitor;
    return 0;
}

int32_t hid_device::set_match(hid_match match) {
    if (started_.load(std::memory_order_acquire)) {
        errno = EBUSY;
        return -1;
    }
    std::lock_guard lock(s_tHidDevLock);
    try {
        // Room for any string a node tells, so that adoption never allocates.
        follow_serial_.reserve(k_node_string_size);
        follow_phys_.reserve(k_node_string_size);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
    match_ = std::move(match);
    following_ = false;
    follow_serial_.clear();
    follow_phys_.clear();
    return 0;
}

int32_t hid_device::deinit() {
    const bool started = started_.exchange(false, std::memory_order_acq_rel);
    if (started) {
        adopted_nodes::instance().leave(this);
        // Waits for a running report of the monitor to this device (on the shared monitor,
        // another device's reports go on).
        monitor_->unsubscribe(subscription_);
        subscription_ = 0;
        if (!shared_ && host_ == nullptr) {
            own_monitor_.stop();
            own_reader_.stop();
        }
    }
    {
        std::lock_guard lock(s_tHidDevLock);
        _hid_class_close_usb_device();  // takes the node's entry out of the loop first
    }
    if (started && host_ != nullptr) host_->release();
    if (started && shared_) shared_threads::instance().release();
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
