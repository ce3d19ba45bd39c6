// SPDX-License-Identifier: MIT
#include "settings.h"

#include <array>
#include <climits>

namespace zqscand {

namespace {

// Light, focus and heartbeat type above 2 and volume above 100 are refused by the library;
// of the trigger mode only the low byte is sent; a HID-POS handle sends any non-zero enable
// as 1, a serial one sends 0, 1 or 2 as given.
constexpr std::array<setting, 12> k_settings = {{
    {"trigger-mode", false, UINT8_MAX, UINT8_MAX, ZQD_CMD_GET_TRIGGER_MODE,
     ZQD_CMD_SET_TRIGGER_MODE},
    {"light", false, 2, 2, ZQD_CMD_GET_LIGHT_STATE, ZQD_CMD_SET_LIGHT_STATE},
    {"focus", false, 2, 2, ZQD_CMD_GET_FOCUS_STATE, ZQD_CMD_SET_FOCUS_STATE},
    {"prefix-enable", false, 1, 2, ZQD_CMD_GET_EN_PREFIX, ZQD_CMD_SET_EN_PREFIX},
    {"suffix-enable", false, 1, 2, ZQD_CMD_GET_EN_SUFFIX, ZQD_CMD_SET_EN_SUFFIX},
    {"prefix", true, 125, 125, ZQD_CMD_GET_PREFIX, ZQD_CMD_SET_PREFIX},
    {"suffix", true, 125, 125, ZQD_CMD_GET_SUFFIX, ZQD_CMD_SET_SUFFIX},
    {"scan-time", false, UINT16_MAX, UINT16_MAX, ZQD_CMD_GET_ONCE_SCAN_TIME,
     ZQD_CMD_SET_ONCE_SCAN_TIME},
    {"volume", false, 100, 100, ZQD_CMD_GET_BEEP_VOLUME, ZQD_CMD_SET_BEEP_VOLUME},
    {"heartbeat-type", false, 2, 2, ZQD_CMD_GET_HEARTBEAT_TYPE, ZQD_CMD_SET_HEARTBEAT_TYPE},
    {"heartbeat-gap", false, 0x80000000u, INT32_MAX, ZQD_CMD_GET_HEARTBEAT_GAP_TIME,
     ZQD_CMD_SET_HEARTBEAT_GAP_TIME},
    {"heartbeat-ack-wait", false, 0x80000000u, INT32_MAX, ZQD_CMD_GET_HEARTBEAT_WAIT_ACK_TIME,
     ZQD_CMD_SET_HEARTBEAT_WAIT_ACK_TIME},
}};

}  // namespace

std::span<const setting> settings() {
    return k_settings;
}

const setting* find_setting(std::string_view name) {
    for (const setting& s : k_settings)
        if (name == s.name) return &s;
    return nullptr;
}

}  // namespace zqscand
