// The hot-plug monitor of libzq_hidpos: a thread on the kernel's uevent socket that turns
// each message into a decision (hal/hal_uevent_rules.h) and reports it through the
// functions it was started with. It never opens or releases a node itself.
#pragma once

#include <cstdint>

namespace zq::hid {

// Called on the monitor's thread, one at a time.
struct hotplug_events {
    // An add message names the scanner's node, e.g. "/dev/hidraw3".
    void (*on_add)(const char* path);
    // A remove message names a node of the scanner, e.g. "hidraw3".
    void (*on_remove)(const char* name);
    // What the messages said must be found out again: messages were lost, the socket has
    // just been set up, or another device of the scanner was added.
    void (*on_resync)();
    // The thread was woken through hotplug_wake() (also called after every message).
    void (*on_wake)();
};

// Starts the monitor for a scanner of USB IDs vid:pid. A socket that cannot be set up
// now is tried again every second. 0, or -1 with errno set when the thread cannot be
// started.
int32_t hotplug_start(uint16_t vid, uint16_t pid, const hotplug_events& events);
// Asks the thread to stop, wakes it and joins it. Nothing is called after it returns.
void hotplug_stop();
bool hotplug_running();
// Wakes the thread so that it calls on_wake. Any thread, any time (a no-op when stopped).
void hotplug_wake();
// On the monitor's thread: waits up to `ms` (less when woken). False when asked to stop.
bool hotplug_pause(int ms);

}  // namespace zq::hid
