// SPDX-License-Identifier: MIT
// The scanner's parameter keys: parameter class (0 numeric, 1 data) and the two-byte
// parameter ID. This is the one list of keys in the libraries.
#pragma once

#include <array>
#include <cstdint>

namespace zq::param {

using key = std::array<uint8_t, 3>;

inline constexpr uint8_t k_class_numeric = 0x00;
inline constexpr uint8_t k_class_data = 0x01;

inline constexpr key trigger_mode{0x00, 0x10, 0x00};
inline constexpr key once_scan_time{0x00, 0x10, 0x01};
inline constexpr key beep_volume{0x00, 0x10, 0x10};
inline constexpr key light_state{0x00, 0x10, 0x15};
inline constexpr key focus_state{0x00, 0x10, 0x16};
inline constexpr key prefix_enable{0x00, 0x10, 0x1E};
inline constexpr key suffix_enable{0x00, 0x10, 0x1F};
inline constexpr key connect_setting_1{0x00, 0x10, 0x38};  // sent as 1 on every connection
inline constexpr key connect_setting_2{0x00, 0x10, 0x23};  // sent as 1 on every connection
inline constexpr key heartbeat_type{0x00, 0x10, 0x44};
inline constexpr key heartbeat_gap_time{0x00, 0x10, 0x45};
inline constexpr key heartbeat_wait_ack_time{0x00, 0x10, 0x46};
inline constexpr key version_info{0x01, 0x06, 0x00};
inline constexpr key product_info{0x01, 0x06, 0x01};
inline constexpr key prefix_text{0x01, 0x08, 0x00};
inline constexpr key suffix_text{0x01, 0x08, 0x01};

// Class of a parameter ID's high byte for the pass-through set: numeric 0x10..0x1F, data
// 0x08..0x0B, anything else refused (-1).
inline int class_for_set(uint8_t id_high) {
    if (id_high >= 0x10 && id_high <= 0x1F) return k_class_numeric;
    if (id_high >= 0x08 && id_high <= 0x0B) return k_class_data;
    return -1;
}

// Class for the pass-through get: numeric 0x10..0x1F, every other high byte is data.
inline uint8_t class_for_get(uint8_t id_high) {
    return (id_high >= 0x10 && id_high <= 0x1F) ? k_class_numeric : k_class_data;
}

}  // namespace zq::param
