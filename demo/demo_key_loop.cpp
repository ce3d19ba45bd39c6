// SPDX-License-Identifier: MIT
// The key loop's handlers for the rows that read more input: the scan switch, the beep
// and the raw get and set lines.
#include <algorithm>
#include <cstring>

#include "demo_key_loop.h"

namespace zq::demo {
namespace {

constexpr const char* k_short_line = "Cmd Length Is No Enough\r\n";

}  // namespace

bool key_loop::scan_switch() {
    const auto value = con_.read_digit();
    if (!value) return false;
    con_.print("%d\r\n", *value);
    if (const auto r = call(con_, e_.zq_scanner_scan_sw, *value); r && *r < 0) {
        con_.write("zq_scanner_scan_sw fail!!!\r\n");
    }
    return true;
}

// The line break after the beep type stays unread and comes back as a key, which is
// ignored.
bool key_loop::beep() {
    con_.write("Please enter the beep type(0-20):\r\n");
    const auto type = con_.read_int_no_tail();
    if (!type) return false;
    const auto r = call(con_, e_.zq_scanner_play_beep, static_cast<uint8_t>(*type));
    if (r && *r < 0) con_.write("zq_scanner_play_beep faill!!!\r\n");
    return true;
}

// '#': parameter type (4 hex digits), value, save flag and ack flag (2 hex digits each).
bool key_loop::raw_set() {
    const auto line = con_.read_line();
    if (!line) return false;
    const std::size_t n = line->length;
    if (line->too_long || n < 10) {
        con_.write(k_short_line);
        return true;
    }
    std::array<uint8_t, 2> type{};
    std::array<uint8_t, 128> value{};
    uint8_t save = 0;
    uint8_t ack = 0;
    const std::size_t value_length = (n - 8) / 2;  // at most 59 for a 127-character line
    const char* text = line->text.data();
    demo_hex_to_bytes(text, type.data(), type.size());
    demo_hex_to_bytes(text + 4, value.data(), value_length);
    demo_hex_to_bytes(text + n - 4, &save, 1);
    demo_hex_to_bytes(text + n - 2, &ack, 1);
    const auto r = call(con_, e_.zq_cmd_set_process, type.data(), value.data(),
                        static_cast<uint16_t>(value_length), save, ack);
    if (r && *r < 0) con_.write("zq_cmd_set_process fail!!!\r\n");
    return true;
}

// '*': parameter type (4 hex digits); the reply is shown as text and as hex.
bool key_loop::raw_get() {
    const auto line = con_.read_line();
    if (!line) return false;
    if (line->too_long || line->length < 4) {
        con_.write(k_short_line);
        return true;
    }
    std::array<uint8_t, 2> type{};
    std::array<uint8_t, 512> reply{};
    demo_hex_to_bytes(line->text.data(), type.data(), type.size());
    const auto r = call(con_, e_.zq_cmd_get_process, type.data(), reply.data(),
                        static_cast<uint16_t>(reply.size()));
    if (!r) return true;
    if (*r < 0) {
        con_.write("zq_cmd_get_process fail!!!\r\n");
        return true;
    }
    const char* text = reinterpret_cast<const char*>(reply.data());
    con_.write("STRING:\r\n");
    con_.print("%.*s\r\n", static_cast<int>(strnlen(text, reply.size())), text);
    con_.write("-------------------------\r\n");
    con_.write("HEX:\r\n");
    const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(*r), reply.size());
    for (std::size_t i = 0; i < count; ++i) {
        con_.print("%02X ", reply[i]);
        if ((i + 1) % 16 == 0) con_.write("\r\n");
    }
    con_.write("\r\n");
    return true;
}

}  // namespace zq::demo
