// libzq_hidpos: the HID-POS build of the core, bound to the hidraw transport.
#include <algorithm>
#include <array>
#include <atomic>

#include "hal/hal_hid_internal.h"
#include "include/zq_hal_hid.h"
#include "include/zq_hidpos.h"
#include "include/zq_protocol.h"
#include "scanner/zq_library.h"
#include "scanner/zq_param_keys.h"
#include "scanner/zq_scanner_core.h"

namespace zq {
namespace {

constexpr uint16_t k_vendor_id = 0x9901;
constexpr uint16_t k_product_id = 0x0305;
constexpr uint16_t k_unused_id = 0x0101;
constexpr uint32_t k_affix_max = 125;

// Connection set-up: one numeric class byte, then both settings as a parameter ID and a
// four-byte value of 1 each: 00 10 38 00 00 00 01 10 23 00 00 00 01.
constexpr auto k_connect_setup = [] {
    std::array<uint8_t, 13> payload{param::k_class_numeric};
    size_t at = 1;
    for (const auto& key : {param::connect_setting_1, param::connect_setting_2}) {
        payload[at] = key[1];
        payload[at + 1] = key[2];
        payload[at + 5] = 1;
        at += 6;
    }
    return payload;
}();
constexpr uint8_t k_reset_payload[] = {0x20, 0x00, 0x02};

void _zs_clear_transport_fifo() {
    hal_hid_class_rcv_buf_clear();
}

void _zs_hid_pos_rcv_data_cb(uint8_t*, uint32_t) {
    raise_receive_signal();
}

void _zs_dev_connect_init() {
    reset_receive(_zs_clear_transport_fifo);
    // The outcome does not matter: the application hears of the connection either way.
    (void)command_with_ack(SC_CMD_SET, 0, k_connect_setup.data(), k_connect_setup.size());
}

void _zs_dev_connect_deinit() {}

// A scanner is adopted: commands may be queued. Without one every command fails at once
// instead of waiting for a time-out it cannot avoid.
std::atomic<bool> s_isDevAttached{false};

// Runs on the thread that reports the change: zq_scanner_init's, zq_scanner_deinit's or
// the hot-plug thread. The transport holds none of the locks that its report reader or
// its send path take, so the set-up's reply gets through while this waits. The
// application hears of the change on the callback thread, or within init and deinit on
// their caller's thread.
void _zs_hid_pos_state_cb(void*, uint8_t state) {
    s_isDevAttached.store(state != 0);
    if (state != 0) {
        _zs_dev_connect_init();
        report_comm_state(1);
    } else {
        transport_lost();  // answers owed by the scanner that went away will never come
        reset_receive(_zs_clear_transport_fifo);
        report_comm_state(0);
    }
}

// A scanner sends a long frame as a run of 64-byte reports, each within a few ms of the
// last (one every 8 to 10 ms is common): a frame that has had no report for 100 ms is
// not coming. In all it may take a second, and a quarter of a ms per byte (a report every
// 16 ms), so a 4 KiB frame has 2 s and the longest (64 KiB) 17.4 s.
partial_frame_limits partial_frame_ms(uint32_t frame_len) {
    return {.idle_ms = 100, .cap_ms = 1000 + frame_len / 4};
}

int affix_enable_value(uint8_t enable) {
    return enable != 0 ? 1 : 0;
}

int affix_data_len(uint32_t length) {
    return length > k_affix_max ? -1 : static_cast<int>(length);
}

// Any value: 01 for non-zero, 00 for zero.
int switch_payload(uint8_t enable, uint8_t* out) {
    *out = enable != 0 ? 1 : 0;
    return 1;
}

}  // namespace

const library_traits k_library = {
    .name = "zq_hidpos",
    .reply_poll_ms = 5,
    .partial_frame_ms = partial_frame_ms,
    .version = {ZQ_HIDPOS_VERSION_MAJOR, ZQ_HIDPOS_VERSION_MINOR, ZQ_HIDPOS_VERSION_PATCH, 0},
    .affix_enable_value = affix_enable_value,
    .affix_data_len = affix_data_len,
    .heartbeat_followup_type = SC_CMD_HEARTBEAT,
    .heartbeat_followup_keeps_save = true,
    .heartbeat_time_max = 0x80000000u,
    .reset_payload = std::span<const uint8_t>(k_reset_payload),
    .scan_sw_payload = switch_payload,
    .setcode_sw_payload = switch_payload,
};

namespace transport {

int32_t start() {
    hal_hid_class_rcv_data_fun_register(_zs_hid_pos_rcv_data_cb);
    hal_hid_class_state_fun_register(nullptr, _zs_hid_pos_state_cb);
    // May report an attached scanner (and run its set-up) before it returns; fails before
    // any report.
    return hal_hid_class_init(k_vendor_id, k_product_id, k_unused_id);
}

void stop() {
    _zs_dev_connect_deinit();
    s_isDevAttached.store(false);
    // The worker threads have ended; the transport reports a disconnection from here.
    hal_hid_class_deinit();
}

bool accepts_commands() {
    return s_isDevAttached.load();
}

uint32_t before_frame() {
    return 0;
}

uint32_t receive(uint8_t* dst, uint32_t capacity) {
    const int32_t n = hal_hid_class_rcv(dst, capacity, 0);
    return n > 0 ? static_cast<uint32_t>(n) : 0;
}

}  // namespace transport

namespace link {

int32_t send(const uint8_t* data, uint32_t length) {
    return hid::hid_send(data, length);
}

}  // namespace link
}  // namespace zq
