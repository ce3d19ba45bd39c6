// SPDX-License-Identifier: MIT
// What one kind of scanner object does its own way: the rules of each existing library
// (libzq_hidpos, libzq_uart, kept as they have always been) and of the device handles, one
// per kind of line. A scanner's core and its commands follow the profile it is made with;
// the transport only moves the bytes.
#pragma once

#include <cstdint>
#include <span>

#include "include/zq_device.h"

namespace zq {

struct scanner_profile {
    const char* name;        // prefixes the debug log
    uint32_t reply_poll_ms;  // period by which the exported reply wait counts its time-out
    int version[4];          // library version, printed as "%d.%d.%d[%d]"

    // Prefix / suffix on-off: the value byte sent for `enable`, or -1 to refuse it.
    int (*affix_enable_value)(uint8_t enable);
    // Prefix / suffix text of `length` bytes: how many are sent, or -1 to refuse.
    int (*affix_data_len)(uint32_t length);
    // The frame that follows an acknowledged heartbeat-type setting.
    uint8_t heartbeat_followup_type;
    bool heartbeat_followup_keeps_save;  // false: sent with save flag 0
    uint32_t heartbeat_time_max;         // largest heartbeat gap / wait-ACK time accepted
    std::span<const uint8_t> reset_payload;
    // Scanning / configuration-barcode switch: writes the payload byte to *out and returns
    // the payload length (0 or 1), or -1 to refuse the value.
    int (*scan_sw_payload)(uint8_t enable, uint8_t* out);
    int (*setcode_sw_payload)(uint8_t enable, uint8_t* out);
    // The SET payload sent (and acknowledged) when a scanner is connected; empty for none.
    std::span<const uint8_t> connect_setup;
    // A connection found by a library thread (hot-plug) is set up, and its answer awaited,
    // on the scanner's callback thread, so the thread that found it (which other scanners
    // share) never waits for one scanner. False: on the thread that found it. A connection
    // that a lifecycle call finds is set up on the caller's thread either way.
    bool setup_on_callback_thread = false;
    // The send thread's pause after each of its passes, after a wait as well as after
    // sending: a frame queued on an idle line waits this long before it goes out. 0 sends
    // it as soon as the line is free (the transport's own pause before a frame, such as a
    // serial wake, and an answer the line is held for still come first).
    uint32_t send_pace_ms;
};

// A device handle's profile on the kind of line of `rules` (a library's): the handle's own
// name and version, no pace, so a frame goes out as soon as the line is free, and a set-up
// that never holds up the hot-plug thread the handles share.
constexpr scanner_profile device_profile(scanner_profile rules) {
    rules.name = "zq_device";
    rules.version[0] = ZQ_DEVICE_VERSION_MAJOR;
    rules.version[1] = ZQ_DEVICE_VERSION_MINOR;
    rules.version[2] = ZQ_DEVICE_VERSION_PATCH;
    rules.version[3] = 0;
    rules.send_pace_ms = 0;
    rules.setup_on_callback_thread = true;
    return rules;
}

// The two existing libraries, each on its own kind of line.
extern const scanner_profile k_hidpos_library_profile;
extern const scanner_profile k_uart_library_profile;
// Device handles, by kind of line.
extern const scanner_profile k_hidpos_device_profile;
extern const scanner_profile k_serial_device_profile;

}  // namespace zq
