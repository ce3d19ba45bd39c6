// SPDX-License-Identifier: MIT
// The serial driver's watch for a lost port's device node: kernel uevents of the tty
// subsystem, trusted only when they come from the kernel itself.
#pragma once

#include <string>
#include <string_view>

#include "hal/hal_uevent_socket.h"

namespace zq::uart_watch {

// The name a device node announces itself with in uevents (DEVNAME, relative to /dev), or
// an empty string when `path` is not a node directly under /dev (for example a symbolic
// link that the device manager makes later): then every tty arrival is a candidate.
std::string node_name_of(const char* path);

// True when `message` is a complete kernel message that announces the arrival of a tty
// node named `name` (any tty node when `name` is empty).
bool announces_tty_node(const uevent_message& message, std::string_view name);

}  // namespace zq::uart_watch
