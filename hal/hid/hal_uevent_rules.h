// SPDX-License-Identifier: MIT
// The hot-plug rules: what one kernel uevent message means for the scanner's node. A pure
// function of the message and its sender, with no state and no system calls, so that the
// rules can be checked on a table and driven with arbitrary bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hal/hal_uevent_socket.h"

namespace zq::hid {

inline constexpr size_t k_node_name_size = 64;  // "hidraw" + digits, with its 0, fits

enum class uevent_action {
    ignore,   // nothing to do
    adopt,    // the scanner's hidraw node was added: open /dev/<node>
    release,  // a hidraw node of the scanner was removed: let go of it if it is <node>
    rescan,   // another device of the scanner was added: look for its node directly
};

struct uevent_decision {
    uevent_action action = uevent_action::ignore;
    char node[k_node_name_size] = {};  // "hidraw" + digits for adopt and release, else ""
    const char* why = "";              // for the debug log: why the message was ignored
};

// "hidraw" followed by one or more digits, shorter than k_node_name_size.
bool is_node_name(const char* name, size_t length);

// The rules for a scanner of USB IDs vid:pid. Only a complete message from the kernel
// itself (port 0, group 1, uid 0) is acted on:
//  - "add@<devpath>" naming "usb" and the IDs as "VVVV:PPPP" (upper-case hex): adopt when
//    the first "hidraw" after the IDs is followed by "/<node>" ending the text, where
//    <node> is a node name; rescan when no "hidraw" follows the IDs;
//  - "remove@<devpath>" naming "usb" and the IDs, whose last component, after the IDs,
//    is a node name: release that node.
// The text is the message up to its first 0 byte (or its end).
uevent_decision decide_uevent(const uevent_message& message, uint16_t vid, uint16_t pid);

}  // namespace zq::hid
