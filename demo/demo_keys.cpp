// SPDX-License-Identifier: MIT
// The demo's key table: one row per key, from which the menus and the dispatch are made.
#include "demo_key_loop.h"

namespace zq::demo {
namespace {

// One row per key, in menu order. The menus and the dispatch are both made from it: a row
// prints its menu line (a null line: the row shares the line above), the short menu shows
// the rows marked for it, and the key runs the row's handler. Upper-case letters run as
// lower case; every other key is ignored.
struct key_row {
    // Compared with the key after `run` has folded upper case, so a letter must stand here in
    // lower case; a row keyed 'A' would never match. Digit rows hold the character, '0' and not 0.
    char key;
    // Printed through `console::write`, not as a format, so a % in it would come out as it stands.
    const char* menu_line;
    // Read for the short menu alone; the full menu lists every row that has a line, whatever this
    // says.
    bool in_short_menu;
    // A plain function pointer, so the lambdas below can capture nothing and reach the loop's
    // state through their argument. The result goes back through `run`: false ends the key loop.
    bool (*handler)(key_loop&);
};

// Row order is menu order. `run` takes the first row that matches, so a second row with the same
// key would show in the menu but never run.
constexpr key_row k_keys[] = {
    {'a', "a:start decode\r\n", true,
     [](key_loop& k) {
         // The result of the call decides only which text is printed; the row returns true either
         // way, so a failed command does not end the loop. An entry that is not bound prints
         // neither text, just the report from `call`.
         k.action(k.e_.zq_scanner_decode_start, "start\r\n", "zq_scanner_decode_start fail!!!\r\n");
         return true;
     }},
    {'b', "b:stop decode\r\n", true,
     [](key_loop& k) {
         k.action(k.e_.zq_scanner_decode_stop, "stop\r\n", "zq_scanner_decode_stop fail!!!\r\n");
         return true;
     }},
    {'c', "c:no time decode start\r\n", true,
     [](key_loop& k) {
         k.action(k.e_.zq_scanner_no_time_decode_start, "no time start\r\n",
                  "zq_scanner_no_time_decode_start fail!!!\r\n");
         return true;
     }},
    {'d', "d:get version info\r\n", true,
     [](key_loop& k) {
         // `text_info` lends the entry a zeroed 128-byte buffer and prints it up to the first 0,
         // or all 128 bytes if there is none.
         k.text_info(k.e_.zq_scanner_get_version_info, "zq_scanner_get_version_info fail!!!\r\n");
         return true;
     }},
    {'e', "e:get product info\r\n", true,
     [](key_loop& k) {
         k.text_info(k.e_.zq_scanner_get_all_product_info,
                     "zq_scanner_get_all_product_info fail!!!\r\n");
         return true;
     }},
    {'f',
     "f:set trigger mode; 0:LEVEL,1:PULSE,2:CONTINUOUS,3:AUTOSENS; save:0:no,1:yes.(eg:f01)\r\n",
     true,
     [](key_loop& k) {
         // The two characters right after the key are taken as they come. For "f01" the loop has
         // read f, then 0 and 1 give value 0 and save 1, echoed as "0,1". Nothing is skipped or
         // range-checked: a line feed typed straight after f would be the value, 10 - 48 wrapping
         // to 218.
         return k.two_digit_set(k.e_.zq_scanner_set_trigger_mode,
                                "zq_scanner_set_trigger_mode fail!!!\r\n");
     }},
    {'g', "g:get trigger mode\r\n", true,
     [](key_loop& k) {
         // A negative result appears behind the same label as a mode would; queries have no
         // separate failure text.
         k.query(k.e_.zq_scanner_get_trigger_mode, "zq_scanner_get_trigger_mode:%d\r\n");
         return true;
     }},
    {'h', "h:set light LED; 0:working light,1:always off,2:always on; save:0:no,1:yes.(eg:h01)\r\n",
     true,
     [](key_loop& k) {
         return k.two_digit_set(k.e_.zq_scanner_set_light_state,
                                "zq_scanner_set_light_state fail!!!\r\n");
     }},
    {'i', "i:get light LED\r\n", true,
     [](key_loop& k) {
         k.query(k.e_.zq_scanner_get_light_state, "zq_scanner_get_light_state:%d\r\n");
         return true;
     }},
    {'j',
     "j:set focus state; 0:working light,1:always off,2:always on; save:0:no,1:yes.(eg:j01)\r\n",
     false,
     [](key_loop& k) {
         return k.two_digit_set(k.e_.zq_scanner_set_focus_state,
                                "zq_scanner_set_focus_state fail!!!\r\n");
     }},
    {'k', "k:get fucus state\r\n", false,
     [](key_loop& k) {
         k.query(k.e_.zq_scanner_get_focus_state, "zq_scanner_get_focus_state:%d\r\n");
         return true;
     }},
    {'l', "l:set en prefix; 0:OFF,1:ON; save:0:no,1:yes.(eg:l01)\r\n", false,
     [](key_loop& k) {
         return k.two_digit_set(k.e_.zq_scanner_set_en_prefix,
                                "zq_scanner_set_prefix_function fail!!!\r\n");
     }},
    {'n', "n:get en prefix\r\n", false,
     [](key_loop& k) {
         k.query(k.e_.zq_scanner_get_en_prefix, "zq_scanner_get_prefix_function_state:%d\r\n");
         return true;
     }},
    {'o', "o:set prefix; save:0:no,1:yes.(eg:o0)\r\n", false,
     [](key_loop& k) {
         // The literal fills the `char[4]` that `affix_set` takes, so only a text of three
         // characters compiles here. Its three letters are passed on with length 3, without the
         // terminating 0.
         return k.affix_set(k.e_.zq_scanner_set_prefix, "ABC", "zq_scanner_set_prefix fail!!!\r\n");
     }},
    {'p', "p:get prefix length\r\n", false,
     [](key_loop& k) {
         // The capacity passed is 0 until o or t has run, and 3 from then on, even if that set
         // call failed. The number shown is the entry's return value; the bytes it may put in the
         // buffer are not printed.
         k.affix_get(k.e_.zq_scanner_get_prefix, "zq_scanner_get_prefix_length:%d\r\n");
         return true;
     }},
    {'r', "r:set en suffix; 0:OFF,1:ON; save:0:no,1:yes.(eg:r01)\r\n", false,
     [](key_loop& k) {
         return k.two_digit_set(k.e_.zq_scanner_set_en_suffix,
                                "zq_scanner_set_suffix_function fail!!!\r\n");
     }},
    {'s', "s:get en suffix\r\n", false,
     [](key_loop& k) {
         k.query(k.e_.zq_scanner_get_en_suffix, "zq_scanner_get_suffix_function_state:%d\r\n");
         return true;
     }},
    {'t', "t:set suffix; save:0:no,1:yes.(eg:t0)\r\n", false,
     [](key_loop& k) {
         // Shares its remembered length with the prefix rows, so running t also changes the
         // capacity that p passes.
         return k.affix_set(k.e_.zq_scanner_set_suffix, "CBA", "zq_scanner_set_suffix fail!!!\r\n");
     }},
    {'u', "u:get suffix length\r\n", false,
     [](key_loop& k) {
         k.affix_get(k.e_.zq_scanner_get_suffix, "zq_scanner_get_suffix_length:%d\r\n");
         return true;
     }},
    {'v', "v:set once scan time(0-65536); save:0:no,1:yes.(eg:v01)\r\n", false,
     [](key_loop& k) {
         // The number is read as signed 16-bit and passed as unsigned, so -1 goes out, and is
         // echoed, as 65535. A blank or line break has to part it from the save digit: 500, Enter,
         // 1 echoes "500,1".
         return k.number_set<uint16_t>(k.e_.zq_scanner_set_once_scan_time,
                                       "Please enter the duration of a single scan(0-65536)\r\n",
                                       &console::read_short,
                                       "zq_scanner_set_once_scan_time fail!!!\r\n");
     }},
    {'w', "w:get once scan time\r\n", false,
     [](key_loop& k) {
         k.query(k.e_.zq_scanner_get_once_scan_time, "zq_scanner_get_once_scan_time:%d\r\n");
         return true;
     }},
    {'x', "x:set beep volume(0-100); save:0:no,1:yes.(eg:x01)\r\n", false,
     [](key_loop& k) {
         // Read as a signed 8-bit number and passed as unsigned: 50 stays 50, while -1 becomes
         // 255. The range in the prompt is not checked before the call.
         return k.number_set<uint8_t>(
             k.e_.zq_scanner_set_beep_volume,
             "Please enter the volume level of the prompt tone(0-100):\r\n",
             &console::read_char_number, "zq_scanner_set_beep_volume fail!!!\r\n");
     }},
    {'y', "y:get beep volume\r\n", false,
     [](key_loop& k) {
         k.query(k.e_.zq_scanner_get_beep_volume, "zq_scanner_get_beep_volume:%d\r\n");
         return true;
     }},
    {'z', "z:set heartbeat type; 0:BAN,1:NO ACK,2:ACK; save:0:no,1:yes.(eg:z01)\r\n", false,
     [](key_loop& k) {
         return k.two_digit_set(k.e_.zq_scanner_set_heartbeat_type,
                                "zq_scanner_set_heartbeat_type fail!!!\r\n");
     }},
    {'0', "0:get heartbeat type\r\n", false,
     [](key_loop& k) {
         k.query(k.e_.zq_scanner_get_heartbeat_type, "zq_scanner_get_heartbreat_type:%d\r\n");
         return true;
     }},
    {'1', "1:set heartbeat gap time(0-2147483648); save:0:no,1:yes.(eg:101)\r\n", false,
     [](key_loop& k) {
         // Reader and parameter are both signed 32-bit, so a negative number reaches the entry
         // unchanged.
         return k.number_set<int32_t>(
             k.e_.zq_scanner_set_heartbeat_gap_time,
             "Please enter the time between heartbeat intervals(0-2147483648):\r\n",
             &console::read_int, "zq_scanner_set_heartbeat_gap_time faill!!!\r\n");
     }},
    {'2', "2:get heartbeat gap time\r\n", false,
     [](key_loop& k) {
         k.query(k.e_.zq_scanner_get_heartbeat_gap_time,
                 "zq_scanner_get_heartbeat_gap_time:%d\r\n");
         return true;
     }},
    {'3', "3:set heartbeat wait ack time(0-2147483648); save:0:no,1:yes.(eg:301)\r\n", false,
     [](key_loop& k) {
         return k.number_set<int32_t>(k.e_.zq_scanner_set_heartbeat_wait_ack_time,
                                      "Please enter the time for the heartbeat to wait for a "
                                      "response(0-2147483648):\r\n",
                                      &console::read_int,
                                      "zq_scanner_set_heartbeat_wait_ack_time faill!!!\r\n");
     }},
    {'4', "4:get heartbeat wait ack time\r\n", false,
     [](key_loop& k) {
         k.query(k.e_.zq_scanner_get_heartbeat_wait_ack_time,
                 "zq_scanner_get_heartbeat_wait_ack_time:%d\r\n");
         return true;
     }},
    {'5', "5:reset\r\n", false,
     [](key_loop& k) {
         // Run as a query, so the numeric result is shown whether the reset succeeded or not.
         k.query(k.e_.zq_scanner_reset, "zq_scanner_reset:%d\r\n");
         return true;
     }},
    {'6', "6:set scan sw; 0:unable,1:able\r\n", false, [](key_loop& k) { return k.scan_switch(); }},
    {'7', "7:set setcode sw; 0:unable,1:able; save:0:no,1:yes.(eg:71)\r\n", false,
     [](key_loop& k) {
         return k.two_digit_set(k.e_.zq_scanner_cmd_setcode_sw,
                                "zq_scanner_cmd_setcode_sw fail!!!\r\n");
     }},
    {'8', "8:set beep type(0-20)\r\n", false, [](key_loop& k) { return k.beep(); }},
    {'#',
     ("#:send set cmd(use hex format)  #ParamType(2 byte)+Param(1-128 byte)+IsSave(1 byte)+IsAck(1 "
      "byte);(eg:#1015010101)\r\n"),
     false, [](key_loop& k) { return k.raw_set(); }},
    {'*', "*:send get cmd(use hex format)  *ParamType(2 byte);(eg:*1015)\r\n", false,
     [](key_loop& k) { return k.raw_get(); }},
    {'?', "?/m:more menu\r\n", true, [](key_loop& k) { return k.show_menu(); }},
    {'m', nullptr, true, [](key_loop& k) { return k.show_menu(); }},
    {'q', "q:quit\r\n", true, [](key_loop&) { return false; }},
};

constexpr const char* k_short_menu_head =
    "******************************************************\r\n";
constexpr const char* k_full_menu_head =
    "***************************MENU***************************\r\n";
constexpr const char* k_menu_foot = "******************************************************\r\n";

void print_menu(console& con, const char* head, bool short_menu) {
    con.write(head);
    for (const auto& row : k_keys) {
        // The null test comes first because the m row is marked for the short menu yet has no line
        // to write. The short menu thus comes to eleven lines: a to i, ? and q.
        if (row.menu_line != nullptr && (row.in_short_menu || !short_menu))
            con.write(row.menu_line);
    }
    con.write(k_menu_foot);
}

}  // namespace

// Serves both ? and m, and prints the full menu, not the short one.
bool key_loop::show_menu() {
    demo_print_menu(con_);
    return true;
}

bool key_loop::run(int key) {
    // 'F' (70) becomes 'f' (102). Only letters are shifted, so digits and the signs #, * and ?
    // reach the table as typed.
    if (key >= 'A' && key <= 'Z') key += 'a' - 'A';
    for (const auto& row : k_keys) {
        // The handler reads the rest of its row from the same console, so the next key is whatever
        // it leaves unread.
        if (row.key == key) return row.handler(*this);
    }
    return true;  // line breaks, blanks, '9' and every other character: ignored
}

void print_short_menu(console& con) {
    print_menu(con, k_short_menu_head, true);
}

void demo_print_menu(console& con) {
    print_menu(con, k_full_menu_head, false);
}

// The end of input ends the demo as q does ("quit\r\n", exit code 0): every later read
// would report the end again, so there is nothing left to wait for. A row that was still
// reading its digits, number or line when the input ended is dropped without a call.
void run_key_loop(const entry_table& entries, console& con) {
    // One object serves the whole session, which is how the affix length set by one key is still
    // there for a later one. It keeps references to the table and the console, so both must
    // outlive it.
    key_loop loop(entries, con);
    // The condition tests whether a character was read, not its value, so a 0 byte in the input is
    // an ignored key and does not end the loop.
    while (const auto key = con.read_char()) {
        // Taken for q and for input that ended inside a row; both then reach the same closing line
        // as an end of input between keys.
        if (!loop.run(*key)) break;
    }
    con.write("quit\r\n");
}

}  // namespace zq::demo
