// SPDX-License-Identifier: MIT
// What zq_windows_hidpos prints, as a person reads it on the console.
#pragma once

#include <string>

namespace zq::demo_test {

// Holds the exact console bytes that the demo tests compare against: the two menus, the start of
// each failed lookup's line, and the reply to a call through an entry that is not bound. The tests
// ask the demo for as many bytes as the expected string has, so the length of a text matters as
// much as its wording. Each menu and not_bound() text carries its own CR LF and can be joined
// straight to the next expected piece. The lookup table holds only line beginnings, and a test
// adds the loader's text and the line break.
inline const std::string k_short_menu =
    "******************************************************\r\n"
    "a:start decode\r\n"
    "b:stop decode\r\n"
    "c:no time decode start\r\n"
    "d:get version info\r\n"
    "e:get product info\r\n"
    "f:set trigger mode; 0:LEVEL,1:PULSE,2:CONTINUOUS,3:AUTOSENS; save:0:no,1:yes.(eg:f01)\r\n"
    "g:get trigger mode\r\n"
    "h:set light LED; 0:working light,1:always off,2:always on; save:0:no,1:yes.(eg:h01)\r\n"
    "i:get light LED\r\n"
    "?/m:more menu\r\n"
    "q:quit\r\n"
    "******************************************************\r\n";

// The rows from a to i repeat those of the short menu, so a change to one of them has to be made
// in both strings. The # row is two adjacent literals that the compiler joins, so it prints as one
// line with a single CR LF. Its example splits into 1015 for the type, then 01 for the parameter,
// 01 for save and 01 for ack.
inline const std::string k_full_menu =
    "***************************MENU***************************\r\n"
    "a:start decode\r\n"
    "b:stop decode\r\n"
    "c:no time decode start\r\n"
    "d:get version info\r\n"
    "e:get product info\r\n"
    "f:set trigger mode; 0:LEVEL,1:PULSE,2:CONTINUOUS,3:AUTOSENS; save:0:no,1:yes.(eg:f01)\r\n"
    "g:get trigger mode\r\n"
    "h:set light LED; 0:working light,1:always off,2:always on; save:0:no,1:yes.(eg:h01)\r\n"
    "i:get light LED\r\n"
    "j:set focus state; 0:working light,1:always off,2:always on; save:0:no,1:yes.(eg:j01)\r\n"
    "k:get fucus state\r\n"
    "l:set en prefix; 0:OFF,1:ON; save:0:no,1:yes.(eg:l01)\r\n"
    "n:get en prefix\r\n"
    "o:set prefix; save:0:no,1:yes.(eg:o0)\r\n"
    "p:get prefix length\r\n"
    "r:set en suffix; 0:OFF,1:ON; save:0:no,1:yes.(eg:r01)\r\n"
    "s:get en suffix\r\n"
    "t:set suffix; save:0:no,1:yes.(eg:t0)\r\n"
    "u:get suffix length\r\n"
    "v:set once scan time(0-65536); save:0:no,1:yes.(eg:v01)\r\n"
    "w:get once scan time\r\n"
    "x:set beep volume(0-100); save:0:no,1:yes.(eg:x01)\r\n"
    "y:get beep volume\r\n"
    "z:set heartbeat type; 0:BAN,1:NO ACK,2:ACK; save:0:no,1:yes.(eg:z01)\r\n"
    "0:get heartbeat type\r\n"
    "1:set heartbeat gap time(0-2147483648); save:0:no,1:yes.(eg:101)\r\n"
    "2:get heartbeat gap time\r\n"
    "3:set heartbeat wait ack time(0-2147483648); save:0:no,1:yes.(eg:301)\r\n"
    "4:get heartbeat wait ack time\r\n"
    "5:reset\r\n"
    "6:set scan sw; 0:unable,1:able\r\n"
    "7:set setcode sw; 0:unable,1:able; save:0:no,1:yes.(eg:71)\r\n"
    "8:set beep type(0-20)\r\n"
    "#:send set cmd(use hex format)  #ParamType(2 byte)+Param(1-128 byte)+IsSave(1 byte)+IsAck(1 "
    "byte);(eg:#1015010101)\r\n"
    "*:send get cmd(use hex format)  *ParamType(2 byte);(eg:*1015)\r\n"
    "?/m:more menu\r\n"
    "q:quit\r\n"
    "******************************************************\r\n";

// The entries the demo looks up, in lookup order, with the start of the line it prints
// when one is missing (the loader's text follows, then CR LF).
struct entry_line {
    // The exact symbol: the stub test looks it up among the entries the stub has, and expects it
    // again at the end of the line, after "undefined symbol: ".
    const char* name;
    // Kept apart from the name because it can't be derived from it: some end in " error: ", others
    // in ": " alone, and the wording before that can differ from the symbol too.
    const char* prefix;
};

// The order is part of the expectation, since the tests walk the table and take one printed line
// per row. With no library every row gives a line; with the stub, rows it has are skipped, so the
// first line expected is that of zq_scanner_deinit.
inline constexpr entry_line k_entry_lines[] = {
    {"zq_scanner_init", "zq_scanner_init error: "},
    {"zq_scanner_deinit", "zq_scanner_deinit error: "},
    {"zq_scanner_get_version", "zq_scanner_get_version error: "},
    {"zq_scanner_decode_data_fun_register", "zq_scanner_decode_data_fun_register error: "},
    {"zq_scanner_comm_state_fun_register", "zq_scanner_comm_state_fun_register error: "},
    {"zq_scanner_get_version_info", "zq_scanner_get_version_info error: "},
    {"zq_scanner_get_all_product_info", "zq_scanner_get_all_product_info error: "},
    {"zq_scanner_decode_start", "zq_scanner_decode_start error: "},
    {"zq_scanner_decode_stop", "zq_scanner_decode_stop error: "},
    {"zq_scanner_no_time_decode_start", "zq_scanner_no_time_decode_start error: "},
    {"zq_scanner_set_trigger_mode", "zq_scanner_set_trigger_mode error: "},
    {"zq_scanner_get_trigger_mode", "zq_scanner_get_trigger_mode error: "},
    {"zq_scanner_set_light_state", "zs_scanner_set_light_state error: "},
    {"zq_scanner_get_light_state", "zq_scanner_get_light_state error: "},
    {"zq_scanner_set_focus_state", "zq_scanner_set_focus_state error: "},
    {"zq_scanner_get_focus_state", "zq_scanner_get_focus_state error: "},
    {"zq_scanner_set_en_prefix", "zq_scanner_set_en_prefix error: "},
    {"zq_scanner_get_en_prefix", "zq_scanner_get_en_prefix error: "},
    {"zq_scanner_set_en_suffix", "zq_scanner_set_en_suffix error: "},
    {"zq_scanner_get_en_suffix", "zq_scanner_get_en_suffix error: "},
    {"zq_scanner_set_prefix", "zq_scanner_set_prefix error: "},
    {"zq_scanner_set_suffix", "zq_scanner_set_suffix error: "},
    {"zq_scanner_set_once_scan_time", "zq_scanner_set_once_scan_timeerror: "},
    {"zq_scanner_get_once_scan_time", "zq_scanner_get_once_scan_timeerror: "},
    {"zq_scanner_get_prefix", "zq_scanner_get_prefix: "},
    {"zq_scanner_get_suffix", "zq_scanner_get_suffix: "},
    {"zq_scanner_set_beep_volume", "zq_scanner_set_beep_volume: "},
    {"zq_scanner_get_beep_volume", "zq_scanner_get_beep_volume: "},
    {"zq_scanner_set_heartbeat_type", "zq_scanner_set_heartbeat_type: "},
    {"zq_scanner_get_heartbeat_type", "zq_scanner_get_heartbeat_type: "},
    {"zq_scanner_set_heartbeat_gap_time", "zq_scanner_set_heartbeat_gap_time: "},
    {"zq_scanner_get_heartbeat_gap_time", "zq_scanner_get_heartbeat_gap_time: "},
    {"zq_scanner_set_heartbeat_wait_ack_time", "zq_scanner_set_heartbeat_wait_ack_time: "},
    {"zq_scanner_get_heartbeat_wait_ack_time", "zq_scanner_get_heartbeat_wait_ack_time: "},
    {"zq_scanner_reset", "zq_scanner_reset: "},
    {"zq_scanner_scan_sw", "zq_scanner_scan_sw: "},
    {"zq_scanner_cmd_setcode_sw", "zq_scanner_cmd_setcode_sw: "},
    {"zq_scanner_play_beep", "zq_scanner_play_beep: "},
    {"zq_cmd_set_process", "zq_cmd_set_process error: "},
    {"zq_cmd_get_process", "zq_cmd_get_process error: "},
};

// Unlike the lookup lines, which come once at start-up, this text is expected wherever a call is
// tried. For a set key it follows the echoed values: f01 gives "0,1" and then this line.
inline std::string not_bound(const std::string& name) {
    // The name goes in unchanged, so callers pass the symbol, not a prefix from the table.
    return name + " is not bound, not called\r\n";
}

}  // namespace zq::demo_test
