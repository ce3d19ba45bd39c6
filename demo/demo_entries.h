// SPDX-License-Identifier: MIT
// The demo's entry table: the 40 functions of libzq_hidpos that zq_windows_hidpos binds by
// name at run time. The demo never links against the library; the header only lends the
// entries their types.
#pragma once

#include <cstdio>

#include "zq_hidpos.h"

namespace zq::demo {

// Where the demo finds the library, relative to its working directory: the demo runs
// from a directory three levels below the root of the delivered tree, the libraries are
// in lib/ at that root.
inline constexpr const char* k_library_path = "../../../lib/libzq_hidpos.so";

// Every entry in lookup order, with the line printed when its lookup fails. The loader
// reports failures as text, so that text stands where the error number would be.
//
// zq_scanner_play_beep is bound with the library's own signature (one beep-type argument);
// key 8 passes nothing else.
#define ZQ_DEMO_ENTRIES(X)                                                                      \
    X(zq_scanner_init, "zq_scanner_init error: %s\r\n")                                         \
    X(zq_scanner_deinit, "zq_scanner_deinit error: %s\r\n")                                     \
    X(zq_scanner_get_version, "zq_scanner_get_version error: %s\r\n")                           \
    X(zq_scanner_decode_data_fun_register, "zq_scanner_decode_data_fun_register error: %s\r\n") \
    X(zq_scanner_comm_state_fun_register, "zq_scanner_comm_state_fun_register error: %s\r\n")   \
    X(zq_scanner_get_version_info, "zq_scanner_get_version_info error: %s\r\n")                 \
    X(zq_scanner_get_all_product_info, "zq_scanner_get_all_product_info error: %s\r\n")         \
    X(zq_scanner_decode_start, "zq_scanner_decode_start error: %s\r\n")                         \
    X(zq_scanner_decode_stop, "zq_scanner_decode_stop error: %s\r\n")                           \
    X(zq_scanner_no_time_decode_start, "zq_scanner_no_time_decode_start error: %s\r\n")         \
    X(zq_scanner_set_trigger_mode, "zq_scanner_set_trigger_mode error: %s\r\n")                 \
    X(zq_scanner_get_trigger_mode, "zq_scanner_get_trigger_mode error: %s\r\n")                 \
    X(zq_scanner_set_light_state, "zs_scanner_set_light_state error: %s\r\n")                   \
    X(zq_scanner_get_light_state, "zq_scanner_get_light_state error: %s\r\n")                   \
    X(zq_scanner_set_focus_state, "zq_scanner_set_focus_state error: %s\r\n")                   \
    X(zq_scanner_get_focus_state, "zq_scanner_get_focus_state error: %s\r\n")                   \
    X(zq_scanner_set_en_prefix, "zq_scanner_set_en_prefix error: %s\r\n")                       \
    X(zq_scanner_get_en_prefix, "zq_scanner_get_en_prefix error: %s\r\n")                       \
    X(zq_scanner_set_en_suffix, "zq_scanner_set_en_suffix error: %s\r\n")                       \
    X(zq_scanner_get_en_suffix, "zq_scanner_get_en_suffix error: %s\r\n")                       \
    X(zq_scanner_set_prefix, "zq_scanner_set_prefix error: %s\r\n")                             \
    X(zq_scanner_set_suffix, "zq_scanner_set_suffix error: %s\r\n")                             \
    X(zq_scanner_set_once_scan_time, "zq_scanner_set_once_scan_timeerror: %s\r\n")              \
    X(zq_scanner_get_once_scan_time, "zq_scanner_get_once_scan_timeerror: %s\r\n")              \
    X(zq_scanner_get_prefix, "zq_scanner_get_prefix: %s\r\n")                                   \
    X(zq_scanner_get_suffix, "zq_scanner_get_suffix: %s\r\n")                                   \
    X(zq_scanner_set_beep_volume, "zq_scanner_set_beep_volume: %s\r\n")                         \
    X(zq_scanner_get_beep_volume, "zq_scanner_get_beep_volume: %s\r\n")                         \
    X(zq_scanner_set_heartbeat_type, "zq_scanner_set_heartbeat_type: %s\r\n")                   \
    X(zq_scanner_get_heartbeat_type, "zq_scanner_get_heartbeat_type: %s\r\n")                   \
    X(zq_scanner_set_heartbeat_gap_time, "zq_scanner_set_heartbeat_gap_time: %s\r\n")           \
    X(zq_scanner_get_heartbeat_gap_time, "zq_scanner_get_heartbeat_gap_time: %s\r\n")           \
    X(zq_scanner_set_heartbeat_wait_ack_time, "zq_scanner_set_heartbeat_wait_ack_time: %s\r\n") \
    X(zq_scanner_get_heartbeat_wait_ack_time, "zq_scanner_get_heartbeat_wait_ack_time: %s\r\n") \
    X(zq_scanner_reset, "zq_scanner_reset: %s\r\n")                                             \
    X(zq_scanner_scan_sw, "zq_scanner_scan_sw: %s\r\n")                                         \
    X(zq_scanner_cmd_setcode_sw, "zq_scanner_cmd_setcode_sw: %s\r\n")                           \
    X(zq_scanner_play_beep, "zq_scanner_play_beep: %s\r\n")                                     \
    X(zq_cmd_set_process, "zq_cmd_set_process error: %s\r\n")                                   \
    X(zq_cmd_get_process, "zq_cmd_get_process error: %s\r\n")

// One bound entry: the exported name and the function, null while not bound.
template <typename Fn>
struct entry {
    const char* name;
    Fn* fn = nullptr;
};

struct entry_table {
#define ZQ_DEMO_ENTRY_MEMBER(name, message) entry<decltype(::name)> name{#name};
    ZQ_DEMO_ENTRIES(ZQ_DEMO_ENTRY_MEMBER)
#undef ZQ_DEMO_ENTRY_MEMBER
};

// Loads the library from `path` (kept loaded for the life of the process) and looks up
// every entry in table order. Prints the load failure and each failed lookup on `out`;
// never stops early. Entries that were not found stay null.
void bind_entries(const char* path, entry_table& table, std::FILE* out);

}  // namespace zq::demo
