// SPDX-License-Identifier: MIT
// The commands of both libraries grouped by how they are answered, for the tables that
// run the same check over many of them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "command_rig.h"

namespace zq::test {

struct numeric_get {
    const char* name;
    int32_t (*get)();
    uint16_t id;
};

inline const numeric_get k_numeric_gets[] = {
    {"trigger mode", zq_scanner_get_trigger_mode, 0x1000},
    {"once scan time", zq_scanner_get_once_scan_time, 0x1001},
    {"beep volume", zq_scanner_get_beep_volume, 0x1010},
    {"light state", zq_scanner_get_light_state, 0x1015},
    {"focus state", zq_scanner_get_focus_state, 0x1016},
    {"prefix on/off", zq_scanner_get_en_prefix, 0x101E},
    {"suffix on/off", zq_scanner_get_en_suffix, 0x101F},
    {"heartbeat type", zq_scanner_get_heartbeat_type, 0x1044},
    {"heartbeat gap time", zq_scanner_get_heartbeat_gap_time, 0x1045},
    {"heartbeat wait-ACK time", zq_scanner_get_heartbeat_wait_ack_time, 0x1046},
};

// A data read into a caller buffer of `length` bytes: min(stored, length, area) bytes.
struct data_read {
    const char* name;
    std::function<int32_t(uint8_t*, uint16_t)> read;
    uint16_t id;     // where the scanner keeps the value
    size_t area;     // the library's value area for this call
    size_t max_len;  // the largest length the call's argument can carry
};

inline const data_read k_data_reads[] = {
    {"prefix", [](uint8_t* b, uint16_t n) { return zq_scanner_get_prefix(b, uint8_t(n)); }, 0x0800,
     128, 255},
    {"suffix", [](uint8_t* b, uint16_t n) { return zq_scanner_get_suffix(b, uint8_t(n)); }, 0x0801,
     128, 255},
    {"version info", zq_scanner_get_version_info, 0x0600, 128, 65535},
    {"product info", zq_scanner_get_all_product_info, 0x0601, 128, 65535},
    {"pass-through 09 05",
     [](uint8_t* b, uint16_t n) {
         uint8_t id[2] = {0x09, 0x05};
         return zq_cmd_get_process(id, b, n);
     },
     0x0905, 512, 65535},
};

// Every command that waits for an ACK, with the command type of its frame.
struct acked_command {
    const char* name;
    std::function<int32_t()> call;
    uint8_t type;
};

inline std::vector<acked_command> acked_commands() {
    static uint8_t text[3] = {'a', 'b', 'c'};
    return {
        {"trigger mode", [] { return zq_scanner_set_trigger_mode(1, 0); }, cmd::set},
        {"light state", [] { return zq_scanner_set_light_state(1, 0); }, cmd::set},
        {"focus state", [] { return zq_scanner_set_focus_state(1, 0); }, cmd::set},
        {"prefix on", [] { return zq_scanner_set_en_prefix(1, 0); }, cmd::set},
        {"suffix on", [] { return zq_scanner_set_en_suffix(1, 0); }, cmd::set},
        {"prefix", [] { return zq_scanner_set_prefix(text, 3, 0); }, cmd::set},
        {"suffix", [] { return zq_scanner_set_suffix(text, 3, 0); }, cmd::set},
        {"once scan time", [] { return zq_scanner_set_once_scan_time(9, 0); }, cmd::set},
        {"beep volume", [] { return zq_scanner_set_beep_volume(9, 0); }, cmd::set},
        {"heartbeat gap", [] { return zq_scanner_set_heartbeat_gap_time(9, 0); }, cmd::set},
        {"heartbeat wait-ACK", [] { return zq_scanner_set_heartbeat_wait_ack_time(9, 0); },
         cmd::set},
        {"reset", zq_scanner_reset, cmd::reset},
        {"scan switch", [] { return zq_scanner_scan_sw(1); }, cmd::scan_sw},
        {"setcode switch", [] { return zq_scanner_cmd_setcode_sw(1, 0); }, cmd::setcode_sw},
        {"beep", [] { return zq_scanner_play_beep(1); }, cmd::play_beep},
        {"pass-through set",
         [] {
             uint8_t id[2] = {0x10, 0x10};
             uint8_t d[1] = {9};
             return zq_cmd_set_process(id, d, 1, 0, 1);
         },
         cmd::set},
    };
}

// Every get, numeric or data, through the exported functions.
inline std::vector<std::pair<std::string, std::function<int32_t()>>> every_get() {
    std::vector<std::pair<std::string, std::function<int32_t()>>> gets;
    for (const auto& g : k_numeric_gets) gets.emplace_back(g.name, g.get);
    for (const auto& r : k_data_reads) {
        gets.emplace_back(r.name, [read = r.read] {
            uint8_t b[64];
            return read(b, sizeof b);
        });
    }
    gets.emplace_back("pass-through numeric", [] {
        uint8_t id[2] = {0x10, 0x00};
        uint8_t b[4];
        return zq_cmd_get_process(id, b, sizeof b);
    });
    return gets;
}

}  // namespace zq::test
