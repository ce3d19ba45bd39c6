// The hot-plug monitor of libzq_hidpos: an object with its own thread on the kernel's uevent
// socket, that turns each message into a decision (hal/hal_uevent_rules.h) and reports it
// through the functions it was started with. It never opens or releases a node itself.
#pragma once

#include <cstdint>
#include <functional>

#include "base/stoppable_thread.h"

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
    int32_t start(uint16_t vid, uint16_t pid, hotplug_events events);
    // Asks the thread to stop, wakes it and joins it. Nothing is called after it returns.
    void stop() { thread_.stop_and_join(); }
    bool running() const { return thread_.running(); }
    // Wakes the thread so that it calls on_wake. Any thread, any time (a no-op when stopped).
    void wake() { thread_.wake(); }
    // On the monitor's thread: waits up to `ms` (less when woken). False when asked to stop.
    bool pause(int ms) const { return thread_.pause(ms); }

  private:
    void run(const stoppable_thread& self, unique_fd sock);
    bool receive_one(int sock, char* buf, size_t size);

    hotplug_events events_;  // set before the thread starts
    uint16_t vid_ = 0;
    uint16_t pid_ = 0;
    stoppable_thread thread_;
};

}  // namespace zq::hid
