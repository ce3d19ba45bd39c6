// SPDX-License-Identifier: MIT
// The HID-POS transport of one scanner as one object: its hidraw node, the report reader
// on an event loop of its own, the receive FIFO, the hot-plug monitor and the state
// function. The exported hal_hid_class_* calls (hal/hid/zq_hal_hid_api.cpp) act on
// default_hid_device(). Its methods are in hal_hid_device.cpp (adoption and release of
// the node, what the hot-plug monitor reports, init and deinit) and hal_hid_reports.cpp
// (the 64-byte reports both ways and the receive FIFO).
//
// Threads and locks:
//  - s_tHidDevLock serialises everything that adopts or releases the node: init's scan,
//    the monitor's reports and deinit. It is held while the state function runs (so
//    connection reports strictly alternate), and it is never taken by the report reader
//    or the send path, which the core's connection set-up needs while it waits.
//  - s_tHidFdLock guards the descriptor: send and the report reader hold it shared while
//    they use iFdHid; adoption and release hold it exclusively while they change it, so
//    no closed or reused descriptor is ever read or written. It is never held while the
//    state function runs, nor while a report is handed on.
//  - s_tHidSendLock keeps the reports of one frame together when several threads send.
//  - On the shared monitor no device waits: a node announced while it cannot be opened yet
//    is tried again from timed wake-ups (hotplug_monitor::wake_in), and a device's
//    connection set-up is awaited off the monitor's thread (scanner/zq_core.cpp).
//  - The report reader runs on an event loop (thread "zq_listen") and the hot-plug monitor
//    on its thread ("zq_hotplug"): the device's own pair, or, after share_threads(), one
//    pair for every sharing device of the process (libzq_device's), started with the first
//    of them and stopped with the last. On the shared pair each device has its own entry
//    in the loop and its own subscription to the monitor; removing either waits for that
//    device's running handler only, never for another device's. On a hang-up or read
//    error the reader removes the node's entry from the loop and hands the release to the
//    monitor's thread (which owns s_tHidDevLock's work) through s_ulHidGoneGeneration. A
//    release removes the entry too, which waits for a running reader, and only then
//    closes the node.
//  - s_tHidHoldLock: without a receiver, the reader reads a report only while the FIFO
//    has room for a whole one. When it has not, the reader holds the node (the loop stops
//    polling it and the kernel keeps the reports) until a read from the FIFO has made
//    room again. Taken after s_tHidFdLock, before the FIFO's and the loop's locks.
//  - With a receiver (set_receiver), each report's payload is handed to it on the
//    reader's thread with no lock of the device held, and the FIFO is not used.
//  - The nodes adopted by all hid_device objects of the process are listed in one
//    process-wide registry (adopted_nodes, hal_hid_device.cpp) behind its own mutex, so
//    that no node is ever adopted by two objects. It is taken under s_tHidDevLock, never
//    the other way round. When an object lets go of a node, the registry wakes the other
//    started objects' monitors (an atomic flag and an eventfd write, nothing else of the
//    object is touched under its mutex), and those without a scanner look again.
//
// Which node is adopted (set_match): with no rule, the first node of vid:pid found, at
// init's scan, when a node is announced or when a lost scanner is looked for again. With
// a rule (a path, a serial number or both), only a node that fits it at first; once a node
// is adopted, the object follows that scanner: after an unplug it adopts only a node with
// the same serial number, or when the scanner has none, the same physical path (USB port),
// whatever its node number. A scanner with neither is looked for by the rule again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/dispatcher.h"
#include "base/event_loop.h"
#include "base/hosted_watch_loop.h"
#include "base/unique_fd.h"
#include "hal/hal_held_nodes.h"
#include "hal/hid/hal_hid_list.h"
#include "hal/hid/hal_hotplug_monitor.h"
#include "hal/zq_transport.h"
#include "include/zq_base.h"
#include "include/zq_hal_hid.h"

namespace zq::hid {

constexpr size_t k_report_size = 64;
constexpr uint8_t k_report_id = 0x09;
constexpr uint32_t k_max_output_payload = 56;
constexpr uint32_t k_max_input_payload = 62;

// Which node a hid_device adopts (see the top of this file). Both empty: the first found.
struct hid_match {
    std::string path;    // only this node ("/dev/hidrawN") at first
    std::string serial;  // only a node whose serial number (HIDIOCGRAWUNIQ) is this one
    // Where a scan looks: every hidraw node of the system (hidraw_nodes()), or else
    // /dev/hidraw0 .. /dev/hidraw19, as libzq_hidpos does. A node announced by the kernel
    // is looked at whatever its number.
    bool every_node = false;
    // A remove message naming the adopted node's name releases it only when the node held
    // has hung up: a scanner plugged back on the same node number while the old node's
    // message still waited is another node, which is not released. Off (libzq_hidpos):
    // the message alone releases it.
    bool removal_needs_hang_up = false;
};

// The report reader and hot-plug monitor that hosted devices (see hid_device::host_on) run
// on: entries of one dispatcher, whose owner's lock is held by every call and handler of
// those devices. Started with the first device that joins, stopped with the last.
class hid_host {
  public:
    // `one_thread`: the dispatcher is run by one thread at a time (a driven context), so a
    // readiness it reports is that round's own.
    hid_host(dispatcher& d, bool one_thread) : loop_(d), reader_(d), one_thread_(one_thread) {}
    hid_host(const hid_host&) = delete;
    hid_host& operator=(const hid_host&) = delete;
    ~hid_host() { monitor_.stop(); }

    // 0, or -1 with errno set.
    int32_t acquire(uint16_t vid, uint16_t pid);
    void release();
    watch_loop& reader() { return reader_; }
    hotplug_monitor& monitor() { return monitor_; }
    bool one_thread() const { return one_thread_; }

  private:
    dispatcher& loop_;
    hosted_watch_loop reader_;
    hotplug_monitor monitor_;
    const bool one_thread_;
    int users_ = 0;
    uint16_t vid_ = 0;
    uint16_t pid_ = 0;
};

class hid_device {
  public:
    hid_device() = default;
    hid_device(const hid_device&) = delete;
    hid_device& operator=(const hid_device&) = delete;
    // Deinit: the threads are joined and the node closed.
    ~hid_device();

    // Starts the report reader's loop and the hot-plug monitor (or joins the shared ones),
    // and scans /dev/hidraw0..19 (or every node, see hid_match) for vid:pid. 0 (also when already
    // started); -1 with errno when either thread cannot be started (then neither runs). `unused` is
    // accepted and ignored.
    int32_t init(uint16_t vid, uint16_t pid, uint16_t unused);
    // From the next init on, the device runs on the process's shared report reader and
    // hot-plug monitor instead of a pair of its own (every sharing device must name the
    // same vid:pid). Before init (or after deinit): 0; while started -1 with errno EBUSY.
    int32_t share_threads();
    // From the next init on, the device runs on `host` (a dispatcher's entries) instead of
    // threads; every call of the device is then made with the host's owner lock held, and
    // its reports and state come on that dispatcher's handlers. Before init: 0; while
    // started -1 with errno EBUSY.
    int32_t host_on(hid_host& host);
    // The rule for the node to adopt, and forgets the scanner followed so far. Before init
    // (or after deinit): 0; while started -1 with errno EBUSY.
    int32_t set_match(hid_match match);
    // Stops both threads and releases the scanner (reporting 0 if 1 was reported). 0.
    int32_t deinit();
    // Writes `data` in 64-byte reports (ID 0x09, up to 56 payload bytes each, byte 63 = 1
    // when more follow). `length`; -1 for null, 0 bytes, no scanner, or a report the node
    // did not take whole (the rest of the frame is not sent).
    int32_t send(const uint8_t* data, uint32_t length);
    // Timed read from the receive FIFO; 0 when no scanner is open.
    int32_t rcv(uint8_t* buffer, uint32_t length, uint16_t timeout);
    int32_t rcv_buf_clear();
    int32_t rcv_buf_len();
    // Called with each report's payload on the reader's thread; null is refused (-1).
    int32_t rcv_data_fun_register(hid_rcv_data_fun_t function);
    // Called with each connection change; null is refused (-1).
    int32_t state_fun_register(void* param, hid_state_fun_t function);
    // While a receiver is set (not null), each report's payload goes to
    // receiver->bytes_received() on the reader's thread instead of into the FIFO, and
    // bytes_received(nullptr, 0) is called once the time it returned (ms, -1 none) passes
    // without reports. Any time; the registered data function is still called.
    void set_receiver(transport_events* receiver);
    // The node adopted now ("/dev/hidrawN"), or "" when none is.
    std::string adopted_node();

  private:
    friend class adopted_nodes;

    // hal_hid_device.cpp: adoption and release (caller holds s_tHidDevLock).
    void _hid_call_state(uint8_t state);
    void _hid_report_connect_locked();
    bool _hid_rule_set_locked() const;
    bool _hid_wanted_locked(const hid_scanner_info& info) const;
    bool _hid_try_adopt_locked(unique_fd node, const hid_scanner_info& info);
    bool _hid_adopt_locked(unique_fd node, const hid_scanner_info& info);
    void _hid_class_close_usb_device();
    int32_t _hid_manual_find_usb();
    void _hid_resync_locked();
    bool _hid_node_hung_up();
    // What the hot-plug monitor reports (on its thread).
    unique_fd _hid_open_announced_node(const char* path);
    void _hid_adopt_announced_locked(unique_fd node);
    void _hid_retry_open_locked();
    void _hid_on_add(const char* path);
    void _hid_on_remove(const char* name);
    void _hid_on_resync();
    void _hid_on_wake();
    // The registry: another object let go of a node (any thread, under its mutex).
    void _hid_rescan_wanted();

    // hal_hid_reports.cpp: the report reader (on the loop's thread) and the FIFO's hold.
    void _hid_pthread_read(uint64_t generation, short revents);
    bool _hid_fifo_has_room();
    void _hid_resume_reader();
    void _hid_forget_hold();

    static constexpr size_t k_path_size = 128;

    // ---- the node (s_tHidFdLock) ------------------------------------------------------
    std::shared_mutex s_tHidFdLock;
    unique_fd iFdHid;                    // s_tHidFdLock: the open node, invalid when none
    uint64_t s_ulHidGeneration = 0;      // s_tHidFdLock: counts adoptions
    std::atomic<int32_t> MyDevFound{0};  // written under both locks, read anywhere
    std::atomic<uint64_t> s_ulHidGoneGeneration{0};  // set by the reader: that device is gone
    std::atomic<int64_t> s_iReaderId{0};             // the node's entry in reader_, 0 when none

    // ---- adoption and release (s_tHidDevLock) -----------------------------------------
    std::mutex s_tHidDevLock;
    uint8_t s_ucUsbConnectState = 0;       // s_tHidDevLock
    char MyDevPathName[k_path_size]{};     // s_tHidDevLock
    char MyUseDevPathName[k_path_size]{};  // s_tHidDevLock
    uint16_t s_usVid = 0;                  // set by init before the monitor starts
    uint16_t s_usPid = 0;
    hid_match match_;            // s_tHidDevLock: set_match's rule
    bool following_ = false;     // s_tHidDevLock: a scanner was adopted under it
    std::string follow_serial_;  // s_tHidDevLock: that scanner's serial number
    std::string follow_phys_;    // s_tHidDevLock: and physical path
    bool claimed_ = false;       // s_tHidDevLock: MyUseDevPathName is registered
    held_node held_;             // s_tHidDevLock: the adopted node's device number, listed with the
                                 // serial ports the process holds
    std::atomic<bool> rescan_wanted_{false};  // another object let go of a node
    // On the shared monitor, a node announced while it could not be opened is tried again
    // from the monitor's timed wake-ups, so that the thread never waits for it: its path,
    // when it is tried next and until when (s_tHidDevLock; pending also read before the lock).
    std::atomic<bool> retry_pending_{false};
    char retry_path_[k_path_size]{};
    std::chrono::steady_clock::time_point retry_next_{};
    std::chrono::steady_clock::time_point retry_until_{};

    // ---- callbacks ----------------------------------------------------------------------
    std::mutex s_tHidCallbackLock;
    hid_state_fun_t s_fStateFun = nullptr;  // s_tHidCallbackLock
    void* s_pStateParam = nullptr;          // s_tHidCallbackLock
    std::atomic<hid_rcv_data_fun_t> s_fRcvDataFun{nullptr};
    std::atomic<transport_events*> s_pReceiver{nullptr};

    // ---- reports --------------------------------------------------------------------------
    std::mutex s_tHidSendLock;  // the reports of one frame stay together
    std::mutex s_tHidHoldLock;
    int32_t s_iHeldFd = -1;  // s_tHidHoldLock: the node the reader holds, -1 when none
    bf_fifo_flow_t s_tHhcFifoFlow{};
    // The FIFO's room, made by init: 64 KiB, or one report's worth for a hosted device,
    // whose reports all go to its receiver.
    std::unique_ptr<uint8_t[]> s_ucHhcFifoFlowBuf;
    uint32_t fifo_size_ = 0;

    // ---- threads ---------------------------------------------------------------------------
    std::atomic<bool> started_{false};  // from init to deinit (the owner's calls)
    bool shared_ = false;               // share_threads() was called
    hid_host* host_ = nullptr;          // host_on() was called
    int64_t subscription_ = 0;          // the device's subscription to *monitor_
    // The pair in use: the device's own below, or the shared one.
    watch_loop* reader_ = &own_reader_;
    hotplug_monitor* monitor_ = &own_monitor_;
    // Declared last, so they are destroyed (joined) before the state above.
    event_loop own_reader_;
    hotplug_monitor own_monitor_;
};

// The device behind the exported hal_hid_class_* calls (hal/hid/zq_hal_hid_api.cpp).
hid_device& default_hid_device();

}  // namespace zq::hid
