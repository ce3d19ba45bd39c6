// SPDX-License-Identifier: MIT
// The rules of a scanner on a HID-POS line: libzq_hidpos's, and a device handle's.
#include <array>

#include "include/zq_hidpos.h"
#include "include/zq_protocol.h"
#include "scanner/zq_profile.h"

namespace zq {
namespace {

// The longest prefix or suffix whose SET, with its 3-byte key, fits the 128-byte payload.
constexpr uint32_t k_affix_max = 125;

// Connection set-up: one numeric class byte, then both settings as a parameter ID and a
// four-byte value of 1 each: 00 10 38 00 00 00 01 10 23 00 00 00 01.
constexpr std::array<uint8_t, 13> k_connect_setup = {0x00, 0x10, 0x38, 0x00, 0x00, 0x00, 0x01,
                                                     0x10, 0x23, 0x00, 0x00, 0x00, 0x01};
constexpr uint8_t k_reset_payload[] = {0x20, 0x00, 0x02};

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

// 10 ms between passes of frames; a time-out counts from the queue.
constexpr scanner_profile k_hidpos_library_profile = {
    .name = "zq_hidpos",
    .reply_poll_ms = 5,
    .version = {ZQ_HIDPOS_VERSION_MAJOR, ZQ_HIDPOS_VERSION_MINOR, ZQ_HIDPOS_VERSION_PATCH, 0},
    .affix_enable_value = affix_enable_value,
    .affix_data_len = affix_data_len,
    .heartbeat_followup_type = SC_CMD_HEARTBEAT,
    .heartbeat_followup_keeps_save = true,
    .heartbeat_time_max = 0x80000000u,
    .reset_payload = std::span<const uint8_t>(k_reset_payload),
    .scan_sw_payload = switch_payload,
    .setcode_sw_payload = switch_payload,
    .connect_setup = std::span<const uint8_t>(k_connect_setup),
    .send_pace_ms = 10,
    .time_out_queued = true,
};

// libzq_hidpos's rules are the scanner's own.
constexpr scanner_profile k_hidpos_device_profile = device_profile(k_hidpos_library_profile);

}  // namespace zq
