// SPDX-License-Identifier: MIT
// What one kind of scanner object does its own way: the rules of each existing library
// (libzq_hidpos, libzq_uart, kept as they have always been) and of the device handles, one
// per kind of line. A scanner (scanner/scanner.h) and its commands follow the profile it is
// made with; the line only moves the bytes.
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
    // The SET payload sent (and acknowledged) when a scanner is connected, before the
    // connection is reported; empty for none.
    std::span<const uint8_t> connect_setup;
    // The pace: frames written back to back make a pass, and a pass starts once this long
    // after the last one ended, or this long after its first frame was queued on an idle
    // line. 0 sends a frame as soon as the line is free (the wake pause before a frame,
    // such as a serial wake, and an answer the line is held for still come first).
    uint32_t send_pace_ms;
    // A command's time-out counts from when it is queued, and one that runs out before its
    // frame is written fails without it being written; the hold for a late answer after
    // another command's time-out does not count. False: it counts from when its first
    // frame is about to be written.
    bool time_out_queued = false;
};

// A device handle's profile on the kind of line of `rules` (a library's): the handle's own
// name and version, no pace, so a frame goes out as soon as the line is free, and a
// time-out that starts when a command's frame is about to be written.
constexpr scanner_profile device_profile(scanner_profile rules) {
    rules.name = "zq_device";
    rules.version[0] = ZQ_DEVICE_VERSION_MAJOR;
    rules.version[1] = ZQ_DEVICE_VERSION_MINOR;
    rules.version[2] = ZQ_DEVICE_VERSION_PATCH;
    rules.version[3] = 0;
    rules.send_pace_ms = 0;
    rules.time_out_queued = false;
    return rules;
}

// The two existing libraries, each on its own kind of line.
extern const scanner_profile k_hidpos_library_profile;
extern const scanner_profile k_uart_library_profile;
// Device handles, by kind of line.
extern const scanner_profile k_hidpos_device_profile;
extern const scanner_profile k_serial_device_profile;

}  // namespace zq
