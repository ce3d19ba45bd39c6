// SPDX-License-Identifier: MIT
// The rules of a scanner on a serial line: libzq_uart's, and a device handle's.
#include <algorithm>

#include "include/zq_protocol.h"
#include "include/zq_uart.h"
#include "scanner/zq_profile.h"

namespace zq {
namespace {

constexpr uint32_t k_uart_affix_max = 10;  // libzq_uart sends no more of a prefix or suffix
// A handle sends all of a prefix or suffix whose SET, with its 3-byte key, fits the 128-byte
// payload a command is built in, and refuses a longer one rather than cut it.
constexpr uint32_t k_device_affix_max = 125;
constexpr uint8_t k_empty_reset[1] = {0};

int affix_enable_value(uint8_t enable) {
    return enable > 2 ? -1 : enable;
}
int uart_affix_data_len(uint32_t length) {
    return static_cast<int>(std::min(length, k_uart_affix_max));
}
int device_affix_data_len(uint32_t length) {
    return length > k_device_affix_max ? -1 : static_cast<int>(length);
}

// 0 -> 00, 1 -> 01, 2 -> empty payload, above: refused.
int scan_sw_payload(uint8_t enable, uint8_t* out) {
    if (enable > 2) return -1;
    if (enable == 2) return 0;
    *out = enable;
    return 1;
}

// 0 -> 00, 1 -> 01, every other value -> empty payload.
int setcode_sw_payload(uint8_t enable, uint8_t* out) {
    if (enable > 1) return 0;
    *out = enable;
    return 1;
}

}  // namespace

// 10 ms between passes of frames; a time-out counts from the queue.
constexpr scanner_profile k_uart_library_profile = {
    .name = "zq_uart",
    .reply_poll_ms = 2,
    .version = {ZQ_UART_VERSION_MAJOR, ZQ_UART_VERSION_MINOR, ZQ_UART_VERSION_PATCH, 0},
    .affix_enable_value = affix_enable_value,
    .affix_data_len = uart_affix_data_len,
    .heartbeat_followup_type = SC_CMD_SET,
    .heartbeat_followup_keeps_save = false,
    .heartbeat_time_max = 0x7FFFFFFF,
    .reset_payload = std::span<const uint8_t>(k_empty_reset, 0),
    .scan_sw_payload = scan_sw_payload,
    .setcode_sw_payload = setcode_sw_payload,
    .connect_setup = {},
    .send_pace_ms = 10,
    .time_out_queued = true,
};

// The scanner's own rules, not libzq_uart's cut of a prefix or suffix to 10 bytes; each
// frame still follows its wake byte and the handle's wake pause.
constexpr scanner_profile k_serial_device_profile = [] {
    scanner_profile rules = device_profile(k_uart_library_profile);
    rules.affix_data_len = device_affix_data_len;
    return rules;
}();

}  // namespace zq
