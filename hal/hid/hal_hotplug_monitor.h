// SPDX-License-Identifier: MIT
// The hot-plug monitor: an object with its own thread on the kernel's uevent socket, that
// turns each message into a decision (hal/hid/hal_uevent_rules.h) and reports it to every
// subscriber (a HID-POS device object) through the functions it subscribed with. It never
// opens or releases a node itself. libzq_hidpos's device has a monitor of its own;
// libzq_device's devices all subscribe to one shared monitor.
//
// Threads and locks: one mutex guards the subscribers (and the next timed wake-up) and is
// never held while a
// subscriber's function runs, so a function may wake the monitor. unsubscribe() waits for
// a running function of that subscriber only (as event_loop::remove does).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/dispatcher.h"
#include "base/stoppable_thread.h"
#include "base/unique_fd.h"

namespace zq::hid {

// Called on the monitor's thread, one at a time.
struct hotplug_events {
    // An add message names the scanner's node, e.g. "/dev/hidraw3".
    std::function<void(const char* path)> on_add;
    // A remove message names a node of the scanner, e.g. "hidraw3".
    std::function<void(const char* name)> on_remove;
    // What the messages said must be found out again: messages were lost, the socket has
    // just been set up, or another device of the scanner was added.
    std::function<void()> on_resync;
    // The thread was woken through wake() (also called after every message).
    std::function<void()> on_wake;
};

class hotplug_monitor {
  public:
    hotplug_monitor() = default;
    hotplug_monitor(const hotplug_monitor&) = delete;
    hotplug_monitor& operator=(const hotplug_monitor&) = delete;
    ~hotplug_monitor() { stop(); }

    // Starts the monitor for a scanner of USB IDs vid:pid (already running: 0). A socket
    // that cannot be set up now is tried again every second. 0, or -1 with errno set when
    // the thread cannot be started. Called by the monitor's owner, as stop() is.
    int32_t start(uint16_t vid, uint16_t pid);
    // Starts it hosted on `host` instead of a thread: the socket is an entry of the
    // dispatcher, and subscribers are called by its handlers, with its owner's lock held
    // (as every call of the monitor then is, but wake()). 0, or -1 with errno set.
    int32_t start_hosted(dispatcher& host, uint16_t vid, uint16_t pid);
    // Asks the thread to stop, wakes it and joins it (hosted: takes the socket out of the
    // dispatcher). Nothing is called after it returns.
    void stop();
    bool running() const { return host_.load() != nullptr || thread_.running(); }

    // Adds a subscriber: from the next message on, every decision is reported to it too.
    // Its id (> 0), or -1 with errno ENOMEM. Any thread, running or not.
    int64_t subscribe(hotplug_events events);
    // Removes subscriber `id`. Once it has returned, none of its functions runs (unless
    // called on the monitor's thread) or is called again. Any thread.
    void unsubscribe(int64_t id);

    // Wakes the thread so that it calls every subscriber's on_wake. Any thread, any time
    // (a no-op when stopped).
    void wake();
    // Wakes the thread within `ms` as wake() does (sooner when woken otherwise), for a
    // subscriber that looks at something again later instead of holding the thread up
    // meanwhile. Any thread.
    void wake_in(int ms);
    // On the monitor's thread, from a subscriber's function: waits up to `ms` (less when
    // woken). False when the monitor is asked to stop or that subscriber is being removed.
    bool pause(int ms);

  private:
    struct subscriber {
        int64_t id;
        std::shared_ptr<hotplug_events> events;  // shared with a call in progress
    };

    void run(const stoppable_thread& self, unique_fd sock);
    bool receive_one(int sock, char* buf, size_t size);
    // Hosted: the socket's handler, and the socket set up again after a failure.
    void on_hosted_socket(uint32_t events);
    void host_socket();
    void host_wake_at(std::chrono::steady_clock::time_point at);
    // Calls `call(events)` for each subscriber in turn, each with no lock held.
    template <typename Call>
    void each(Call&& call);
    void wake_all();
    int poll_timeout(int idle_ms);

    uint16_t vid_ = 0;  // set before the thread starts
    uint16_t pid_ = 0;

    std::mutex lock_;  // subscribers_, next_id_, running_id_, leaving_id_
    std::condition_variable done_;
    std::vector<subscriber> subscribers_;
    int64_t next_id_ = 1;
    int64_t running_id_ = 0;  // the subscriber whose function runs now, 0 when none
    int64_t leaving_id_ = 0;  // a subscriber being removed while its function runs
    // When the thread is to wake next by itself (wake_in), max() for never.
    std::chrono::steady_clock::time_point wake_at_ = std::chrono::steady_clock::time_point::max();

    // Hosted (every member below is used with the host's owner lock held).
    std::atomic<dispatcher*> host_{nullptr};
    unique_fd host_sock_;
    uint64_t host_watch_ = 0;
    uint64_t host_retry_ = 0;  // a timer: the socket is tried again
    uint64_t host_wake_ = 0;   // a timer: the timed wake-up
    std::chrono::steady_clock::time_point host_wake_at_ =
        std::chrono::steady_clock::time_point::max();

    stoppable_thread thread_;  // last: it ends before the members it uses go
};

}  // namespace zq::hid
