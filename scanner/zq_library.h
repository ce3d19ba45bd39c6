// What differs between libzq_hidpos and libzq_uart, and how the core reaches its transport.
//
// The base, protocol and core sources are the same objects in both libraries. Each
// library links exactly one unit that defines everything declared here:
// scanner/zq_library_hidpos.cpp or scanner/zq_library_uart.cpp.
#pragma once

#include <cstdint>
#include <span>

#include "protocol/sc_link.h"

namespace zq {

// How long a partial frame may wait for the rest of its bytes before its first byte is
// taken for noise: `idle_ms` after the last bytes arrived, and `cap_ms` in all, counted
// from when it was first found incomplete.
struct partial_frame_limits {
    uint32_t idle_ms;
    uint32_t cap_ms;
};

struct library_traits {
    const char* name;        // prefixes the debug log
    uint32_t reply_poll_ms;  // period by which the exported reply wait counts its time-out
    // The limits of a partial frame of `frame_len` (0 while its head is incomplete).
    partial_frame_limits (*partial_frame_ms)(uint32_t frame_len);
    int version[4];  // library version, printed as "%d.%d.%d[%d]"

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
};

extern const library_traits k_library;

// The transport as the core sees it.
namespace transport {

// zq_scanner_init, once the worker threads run: register the hooks, start what the
// library starts at init (the HID-POS transport may report a connection from here).
// 0; -1 with errno set when a part cannot start, and then nothing of it is left running.
int32_t start();
// zq_scanner_deinit, after the worker threads have ended.
void stop();
// Whether a command may be queued now (the serial library: only while its port is open).
bool accepts_commands();
// On the send thread before each frame. Returns the pause in ms to make before the frame.
uint32_t before_frame();
// Frames are written through link::send (protocol/sc_link.h), defined by the same unit.
// Up to `capacity` received bytes, without waiting.
uint32_t receive(uint8_t* dst, uint32_t capacity);

}  // namespace transport
}  // namespace zq
