// SPDX-License-Identifier: MIT
// The demo's key loop on arbitrary keyboard input, against recording stand-ins for every
// library entry. Invariants: no crash and no access outside a buffer (each stand-in reads
// or fills every byte it is given a length for); every call gets what the demo shows the
// person (the echoed value and save digit), buffers of the sizes the entries expect and
// texts the demo owns; the output is whole lines ended by CR LF, and ends with "quit".
// The hex pairs of raw commands are checked against a model on the same input.
//
// Input: byte 0 picks the stand-ins' results, the rest is typed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "demo/demo_console.h"
#include "demo/demo_entries.h"

namespace {

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "demo invariant failed: %s\n", what);
    std::abort();
}

// ---- the output so far --------------------------------------------------------------

std::FILE* s_out = nullptr;
char* s_out_text = nullptr;
size_t s_out_size = 0;

// The last complete line printed so far.
std::string_view last_line() {
    std::fflush(s_out);
    const std::string_view all(s_out_text, s_out_size);
    if (all.empty() || all.back() != '\n') return {};
    const size_t start = all.rfind('\n', all.size() - 2);
    return all.substr(start == std::string_view::npos ? 0 : start + 1);
}

void expect_echo(const char* format, long a, long b) {
    char line[64];
    std::snprintf(line, sizeof line, format, a, b);
    check(last_line() == line, "the call gets the values the demo echoed");
}

// ---- results ------------------------------------------------------------------------

constexpr int32_t k_results[] = {0, -1, 1, 3, 0x7F, 0x80, 0xFF, -128, 512, 0x7FFFFFFF};
uint32_t s_pick = 0;

int32_t result() {
    return k_results[s_pick++ % (sizeof k_results / sizeof k_results[0])];
}

// Fills a reply buffer completely with printable text.
void fill(uint8_t* buffer, size_t length) {
    for (size_t i = 0; i < length; ++i) buffer[i] = static_cast<uint8_t>(' ' + (s_pick + i) % 95);
}

uint8_t touch(const uint8_t* bytes, size_t length) {
    uint8_t x = 0;
    for (size_t i = 0; i < length; ++i) x ^= bytes[i];
    return x;
}

// ---- stand-ins ------------------------------------------------------------------------

int32_t plain() {
    return result();
}
int32_t text_info(uint8_t* buffer, uint16_t length) {
    check(buffer != nullptr && length == 128, "text buffer of 128 bytes");
    fill(buffer, length);
    return result();
}
template <typename Value>
int32_t digit_set(Value value, uint8_t save) {
    expect_echo("%ld,%ld\r\n", static_cast<long>(value), save);
    return result();
}
int32_t affix_set(uint8_t* data, uint8_t length, uint8_t) {
    check(data != nullptr && length == 3, "affix of three bytes");
    check(std::memcmp(data, "ABC", 3) == 0 || std::memcmp(data, "CBA", 3) == 0, "affix text");
    return result();
}
int32_t affix_get(uint8_t* buffer, uint8_t length) {
    check(length == 0 || length == 3, "affix capacity is the length last set");
    check(buffer != nullptr, "affix buffer");
    fill(buffer, length);
    return result();
}
int32_t scan_time(uint16_t time, uint8_t save) {
    expect_echo("%ld,%ld\r\n", time, save);
    return result();
}
int32_t volume(uint8_t level, uint8_t save) {
    expect_echo("%ld,%ld\r\n", level, save);
    return result();
}
int32_t heartbeat_time(uint32_t time, uint8_t save) {
    expect_echo("%ld,%ld\r\n", static_cast<int32_t>(time), save);
    return result();
}
int32_t scan_sw(uint8_t enable) {
    char line[16];
    std::snprintf(line, sizeof line, "%d\r\n", enable);
    check(last_line() == line, "the switch gets the digit the demo echoed");
    return result();
}
int32_t play_beep(int32_t type) {
    check(type >= 0 && type <= 255, "beep type is one byte");
    return result();
}
int32_t raw_set(uint8_t* param_id, uint8_t* data, uint16_t length, uint8_t, uint8_t) {
    check(param_id != nullptr && data != nullptr, "raw set buffers");
    check(length >= 1 && length <= 59, "raw set value of 1 to 59 bytes");
    touch(param_id, 2);
    touch(data, length);
    return result();
}
int32_t raw_get(uint8_t* param_id, uint8_t* buffer, uint16_t length) {
    check(param_id != nullptr && buffer != nullptr && length == 512, "raw get buffers");
    touch(param_id, 2);
    fill(buffer, length);
    return result();
}
int32_t get_version(char* buffer, uint8_t length) {
    std::snprintf(buffer, length, "fuzz");
    return 4;
}
int32_t decode_register(decode_data_cb_t) {
    return 0;
}
int32_t comm_register(comm_state_cb_t) {
    return 0;
}

zq::demo::entry_table bound_table() {
    zq::demo::entry_table t;
    t.zq_scanner_init.fn = plain;
    t.zq_scanner_deinit.fn = plain;
    t.zq_scanner_get_version.fn = get_version;
    t.zq_scanner_decode_data_fun_register.fn = decode_register;
    t.zq_scanner_comm_state_fun_register.fn = comm_register;
    t.zq_scanner_get_version_info.fn = text_info;
    t.zq_scanner_get_all_product_info.fn = text_info;
    t.zq_scanner_decode_start.fn = plain;
    t.zq_scanner_decode_stop.fn = plain;
    t.zq_scanner_no_time_decode_start.fn = plain;
    t.zq_scanner_set_trigger_mode.fn = digit_set<int32_t>;
    t.zq_scanner_get_trigger_mode.fn = plain;
    t.zq_scanner_set_light_state.fn = digit_set<uint32_t>;
    t.zq_scanner_get_light_state.fn = plain;
    t.zq_scanner_set_focus_state.fn = digit_set<uint32_t>;
    t.zq_scanner_get_focus_state.fn = plain;
    t.zq_scanner_set_en_prefix.fn = digit_set<uint8_t>;
    t.zq_scanner_get_en_prefix.fn = plain;
    t.zq_scanner_set_en_suffix.fn = digit_set<uint8_t>;
    t.zq_scanner_get_en_suffix.fn = plain;
    t.zq_scanner_set_prefix.fn = affix_set;
    t.zq_scanner_set_suffix.fn = affix_set;
    t.zq_scanner_set_once_scan_time.fn = scan_time;
    t.zq_scanner_get_once_scan_time.fn = plain;
    t.zq_scanner_get_prefix.fn = affix_get;
    t.zq_scanner_get_suffix.fn = affix_get;
    t.zq_scanner_set_beep_volume.fn = volume;
    t.zq_scanner_get_beep_volume.fn = plain;
    t.zq_scanner_set_heartbeat_type.fn = digit_set<uint32_t>;
    t.zq_scanner_get_heartbeat_type.fn = plain;
    t.zq_scanner_set_heartbeat_gap_time.fn = heartbeat_time;
    t.zq_scanner_get_heartbeat_gap_time.fn = plain;
    t.zq_scanner_set_heartbeat_wait_ack_time.fn = heartbeat_time;
    t.zq_scanner_get_heartbeat_wait_ack_time.fn = plain;
    t.zq_scanner_reset.fn = plain;
    t.zq_scanner_scan_sw.fn = scan_sw;
    t.zq_scanner_cmd_setcode_sw.fn = digit_set<uint8_t>;
    t.zq_scanner_play_beep.fn = play_beep;
    t.zq_cmd_set_process.fn = raw_set;
    t.zq_cmd_get_process.fn = raw_get;
    return t;
}

// Model of the hex pairs: two hexadecimal digits give their value, a digit followed by
// anything else the digit alone, a pair that begins with no digit 0.
int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void check_hex_pairs(const uint8_t* data, size_t size) {
    const std::string text(
        reinterpret_cast<const char*>(data),
        strnlen(reinterpret_cast<const char*>(data), std::min<size_t>(size, 130)));
    const size_t count = (text.size() + 1) / 2 + 1;  // one more than the text holds
    std::vector<uint8_t> bytes(count, 0xA5);
    zq::demo::demo_hex_to_bytes(text.c_str(), bytes.data(), count);
    for (size_t i = 0; i < count; ++i) {
        uint8_t want = 0xA5;  // pairs from the end of the text on are left alone
        if (2 * i < text.size()) {
            const int high = hex(text[2 * i]);
            const int low = 2 * i + 1 < text.size() ? hex(text[2 * i + 1]) : -1;
            want = high < 0 ? 0 : low < 0 ? high : static_cast<uint8_t>(high * 16 + low);
        }
        check(bytes[i] == want, "hex pair");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    s_pick = data[0];
    std::FILE* in = fmemopen(const_cast<uint8_t*>(data + 1), size - 1, "r");
    check(in != nullptr, "input stream");
    s_out = open_memstream(&s_out_text, &s_out_size);
    check(s_out != nullptr, "output stream");
    {
        zq::demo::console con(in, s_out);
        const zq::demo::entry_table table = bound_table();
        zq::demo::run_key_loop(table, con);
    }
    std::fclose(in);
    std::fclose(s_out);
    const std::string_view out(s_out_text, s_out_size);
    check(out.ends_with("quit\r\n"), "the output ends with quit");
    check(out.find('\0') == std::string_view::npos, "no NUL in the output");
    for (size_t at = out.find('\n'); at != std::string_view::npos; at = out.find('\n', at + 1)) {
        check(at > 0 && out[at - 1] == '\r', "every line ends with CR LF");
    }
    for (size_t at = out.find('\r'); at != std::string_view::npos; at = out.find('\r', at + 1)) {
        check(at + 1 < out.size() && out[at + 1] == '\n', "no CR without LF");
    }
    std::free(s_out_text);
    s_out_text = nullptr;
    s_out_size = 0;
    check_hex_pairs(data + 1, size - 1);
    return 0;
}
