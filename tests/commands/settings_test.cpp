// SPDX-License-Identifier: MIT
// Named settings, information and actions in both libraries: the frames they send, the
// values they read back, the arguments they refuse and the bounds of every caller buffer.
#include <climits>
#include <cstring>

#include "command_lists.h"
#include "command_support.h"

namespace {

using namespace std::chrono_literals;
using namespace zq::test;
using namespace zq::test::support;

// Besides the frames, the cases pin down how arguments are narrowed. A save argument other than 0
// is sent as 1, as 2 and 0xFF show. A trigger mode is cut to its low byte, so 0x103 goes out as 03
// and -1 as FF, whereas a light state of 3 is refused.
TEST_F(commands, named_settings_send_their_frames) {
    uint8_t ab[] = {0x41, 0x42};
    uint8_t xyz[] = {'X', 'Y', 'Z'};
    // Static, so that a closure without captures can name it; ab and xyz are copied into theirs,
    // and mutable gives the non-const pointer the setters take.
    static uint8_t ten[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Value widths differ by setting: one byte for states, switches and volume, four for the
    // heartbeat times, most significant first. The once scan time takes two bytes, so 1 is sent as
    // 00 01, except for 0, which is the single byte 00. The frame length shows it: 0C for the
    // one-byte form, 0D for the two-byte form.
    run({
        {"light state 2 with save",
         [] { return zq_scanner_set_light_state(2, 1); },
         0,
         {{0x99, 0xDD, 0x01, 0x03, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x10, 0x15, 0x02, 0x4D}}},
        {"light state 0 without save",
         [] { return zq_scanner_set_light_state(0, 0); },
         0,
         {set_frame(0, {0x00, 0x10, 0x15, 0x00})}},
        {"focus state 2, save argument 2 sends save flag 1",
         [] { return zq_scanner_set_focus_state(2, 2); },
         0,
         {set_frame(1, {0x00, 0x10, 0x16, 0x02})}},
        {"trigger mode 0x103 sends its low byte",
         [] { return zq_scanner_set_trigger_mode(0x103, 0); },
         0,
         {set_frame(0, {0x00, 0x10, 0x00, 0x03})}},
        {"trigger mode -1 sends FF",
         [] { return zq_scanner_set_trigger_mode(-1, 0); },
         0,
         {set_frame(0, {0x00, 0x10, 0x00, 0xFF})}},
        {"trigger mode 1 with save 0xFF",
         [] { return zq_scanner_set_trigger_mode(1, 0xFF); },
         0,
         {set_frame(1, {0x00, 0x10, 0x00, 0x01})}},
        {"beep volume 100",
         [] { return zq_scanner_set_beep_volume(100, 0); },
         0,
         {set_frame(0, {0x00, 0x10, 0x10, 0x64})}},
        {"once scan time 0 is one byte",
         [] { return zq_scanner_set_once_scan_time(0, 0); },
         0,
         {{0x99, 0xDD, 0x00, 0x03, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x10, 0x01, 0x00, 0x5A}}},
        {"once scan time 0x1234 is two bytes",
         [] { return zq_scanner_set_once_scan_time(0x1234, 0); },
         0,
         {{0x99, 0xDD, 0x00, 0x03, 0x00, 0x00, 0x00, 0x0D, 0x00, 0x10, 0x01, 0x12, 0x34, 0x7D}}},
        {"once scan time 1",
         [] { return zq_scanner_set_once_scan_time(1, 0); },
         0,
         {set_frame(0, {0x00, 0x10, 0x01, 0x00, 0x01})}},
        {"once scan time 5",
         [] { return zq_scanner_set_once_scan_time(5, 0); },
         0,
         {set_frame(0, {0x00, 0x10, 0x01, 0x00, 0x05})}},
        {"once scan time 65535 with save",
         [] { return zq_scanner_set_once_scan_time(65535, 1); },
         0,
         {set_frame(1, {0x00, 0x10, 0x01, 0xFF, 0xFF})}},
        {"heartbeat gap time 2147483647",
         [] { return zq_scanner_set_heartbeat_gap_time(2147483647u, 0); },
         0,
         {set_frame(0, {0x00, 0x10, 0x45, 0x7F, 0xFF, 0xFF, 0xFF})}},
        {"heartbeat gap time 0",
         [] { return zq_scanner_set_heartbeat_gap_time(0, 0); },
         0,
         {set_frame(0, {0x00, 0x10, 0x45, 0x00, 0x00, 0x00, 0x00})}},
        {"heartbeat wait-ACK time 0x01020304 with save",
         [] { return zq_scanner_set_heartbeat_wait_ack_time(0x01020304, 1); },
         0,
         {set_frame(1, {0x00, 0x10, 0x46, 0x01, 0x02, 0x03, 0x04})}},
        {"prefix on",
         [] { return zq_scanner_set_en_prefix(1, 0); },
         0,
         {set_frame(0, {0x00, 0x10, 0x1E, 0x01})}},
        {"prefix off",
         [] { return zq_scanner_set_en_prefix(0, 0); },
         0,
         {set_frame(0, {0x00, 0x10, 0x1E, 0x00})}},
        {"suffix on with save",
         [] { return zq_scanner_set_en_suffix(1, 1); },
         0,
         {set_frame(1, {0x00, 0x10, 0x1F, 0x01})}},
        {"suffix off",
         [] { return zq_scanner_set_en_suffix(0, 0); },
         0,
         {set_frame(0, {0x00, 0x10, 0x1F, 0x00})}},
        {"prefix text 41 42",
         [ab]() mutable { return zq_scanner_set_prefix(ab, sizeof ab, 0); },
         0,
         {{0x99, 0xDD, 0x00, 0x03, 0x00, 0x00, 0x00, 0x0D, 0x01, 0x08, 0x00, 0x41, 0x42, 0x40}}},
        {"suffix text XYZ with save",
         [xyz]() mutable { return zq_scanner_set_suffix(xyz, sizeof xyz, 1); },
         0,
         {set_frame(1, {0x01, 0x08, 0x01, 'X', 'Y', 'Z'})}},
        {"prefix text of 10 bytes is sent whole",
         [] { return zq_scanner_set_prefix(ten, sizeof ten, 0); },
         0,
         {set_frame(0, zq::test::concat({{0x01, 0x08, 0x00}, bytes(ten, ten + 10)}))}},
    });
}

TEST_F(commands, numeric_gets_ask_with_their_key_and_return_the_value) {
    // Adding 0x01010101 changes all four bytes from one get to the next: 00 01 02 03, then 01 02
    // 03 04. A get that returned an earlier reply or mixed up the bytes would not match.
    uint32_t value = 0x00010203;
    for (const auto& g : k_numeric_gets) {
        scanner().set_numeric(g.id, value);
        run(frame_case{g.name, g.get, static_cast<int32_t>(value), {get_frame(key_of(g.id, 0))}});
        value += 0x01010101;
    }
    // The example frame of the trigger-mode get, byte for byte.
    scanner().set_numeric(0x1000, 2);
    // Spelled out instead of built by get_frame, so a mistake shared by the helper and the library
    // would show. 0B is 8 header bytes plus the three of the key, and 5D the XOR of everything
    // before it.
    run(frame_case{"trigger mode example",
                   zq_scanner_get_trigger_mode,
                   2,
                   {{0x99, 0xDD, 0x00, 0x02, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x10, 0x00, 0x5D}}});
    // Values from 0x80000000 up come back as negative numbers.
    scanner().set_numeric(0x1045, 0x80000000u);
    run(frame_case{"gap time 0x80000000",
                   zq_scanner_get_heartbeat_gap_time,
                   INT32_MIN,
                   {get_frame({0x00, 0x10, 0x45})}});
}

// The key's first byte is 01 here, the data class. The result is the number of bytes the scanner
// holds, not the size of the buffer: the 3-byte prefix returns 3 into 16 bytes, the product
// information 20 into 64.
TEST_F(commands, data_gets_ask_with_their_key) {
    scanner().set_data(0x0800, {'P', 'R', 'E'});
    scanner().set_data(0x0801, {0x0D, 0x0A});
    scanner().set_data(0x0600, {'V', '1', '.', '2'});
    scanner().set_data(0x0601, pattern(20, 1));
    run({
        {"prefix text",
         [] {
             uint8_t b[16];
             return zq_scanner_get_prefix(b, sizeof b);
         },
         3,
         {{0x99, 0xDD, 0x00, 0x02, 0x00, 0x00, 0x00, 0x0B, 0x01, 0x08, 0x00, 0x44}}},
        {"suffix text",
         [] {
             uint8_t b[16];
             return zq_scanner_get_suffix(b, sizeof b);
         },
         2,
         {get_frame({0x01, 0x08, 0x01})}},
        {"version information",
         [] {
             uint8_t b[64];
             return zq_scanner_get_version_info(b, sizeof b);
         },
         4,
         {{0x99, 0xDD, 0x00, 0x02, 0x00, 0x00, 0x00, 0x0B, 0x01, 0x06, 0x00, 0x4A}}},
        {"all product information",
         [] {
             uint8_t b[64];
             return zq_scanner_get_all_product_info(b, sizeof b);
         },
         20,
         {{0x99, 0xDD, 0x00, 0x02, 0x00, 0x00, 0x00, 0x0B, 0x01, 0x06, 0x01, 0x4B}}},
    });
}

// An action carries no class and no ID. Its payload is the beep type alone, so the length is 8 + 1
// = 9 and the XOR for type 5 is 45. 0x105 loses its high byte and sends the same 05.
TEST_F(commands, actions_send_their_frames) {
    run({
        {"beep type 5",
         [] { return zq_scanner_play_beep(5); },
         0,
         {{0x99, 0xDD, 0x00, 0x0D, 0x00, 0x00, 0x00, 0x09, 0x05, 0x45}}},
        {"beep type 0x105 sends its low byte",
         [] { return zq_scanner_play_beep(0x105); },
         0,
         {wire_frame(0, cmd::play_beep, {0x05})}},
        {"beep type 20",
         [] { return zq_scanner_play_beep(20); },
         0,
         {wire_frame(0, cmd::play_beep, {20})}},
    });
}

TEST_F(commands, named_settings_round_trip_through_the_scanner) {
    // set takes a uint32_t so that setters with different parameter types fit one table; the
    // closures narrow the value and fix the save argument. The getters share one signature, so a
    // plain function pointer does.
    struct round_trip {
        const char* name;
        std::function<int32_t(uint32_t)> set;
        int32_t (*get)();
        uint16_t id;
        uint32_t value;
    };
    const round_trip cases[] = {
        {"trigger mode", [](uint32_t v) { return zq_scanner_set_trigger_mode(int32_t(v), 0); },
         zq_scanner_get_trigger_mode, 0x1000, 3},
        {"light state", [](uint32_t v) { return zq_scanner_set_light_state(v, 1); },
         zq_scanner_get_light_state, 0x1015, 2},
        {"light state again", [](uint32_t v) { return zq_scanner_set_light_state(v, 0); },
         zq_scanner_get_light_state, 0x1015, 1},
        {"focus state", [](uint32_t v) { return zq_scanner_set_focus_state(v, 0); },
         zq_scanner_get_focus_state, 0x1016, 1},
        {"prefix on", [](uint32_t v) { return zq_scanner_set_en_prefix(uint8_t(v), 0); },
         zq_scanner_get_en_prefix, 0x101E, 1},
        {"suffix on", [](uint32_t v) { return zq_scanner_set_en_suffix(uint8_t(v), 1); },
         zq_scanner_get_en_suffix, 0x101F, 1},
        {"once scan time", [](uint32_t v) { return zq_scanner_set_once_scan_time(uint16_t(v), 0); },
         zq_scanner_get_once_scan_time, 0x1001, 0x1234},
        {"once scan time 0",
         [](uint32_t v) { return zq_scanner_set_once_scan_time(uint16_t(v), 0); },
         zq_scanner_get_once_scan_time, 0x1001, 0},
        {"beep volume", [](uint32_t v) { return zq_scanner_set_beep_volume(uint8_t(v), 0); },
         zq_scanner_get_beep_volume, 0x1010, 77},
        {"heartbeat type", [](uint32_t v) { return zq_scanner_set_heartbeat_type(v, 0); },
         zq_scanner_get_heartbeat_type, 0x1044, 2},
        {"heartbeat type off", [](uint32_t v) { return zq_scanner_set_heartbeat_type(v, 1); },
         zq_scanner_get_heartbeat_type, 0x1044, 0},
        {"heartbeat gap time", [](uint32_t v) { return zq_scanner_set_heartbeat_gap_time(v, 0); },
         zq_scanner_get_heartbeat_gap_time, 0x1045, 0x01020304},
        {"heartbeat wait-ACK time",
         [](uint32_t v) { return zq_scanner_set_heartbeat_wait_ack_time(v, 0); },
         zq_scanner_get_heartbeat_wait_ack_time, 0x1046, 0x7FFFFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting one above the value to be set makes a set that changed nothing fail below. For
        // 0x7FFFFFFF the start is 0x80000000, which unsigned arithmetic holds without overflow.
        scanner().set_numeric(c.id, c.value + 1);  // something else before
        ASSERT_EQ(c.set(c.value), 0);
        // A heartbeat-type setting sends a follow-up after its ACK; let it pass.
        if (c.id == 0x1044) {
            ASSERT_TRUE(scanner().wait_frames(2, 5s));
            sync_with_scanner();
        }
        // Looking into the scanner first keeps the two directions apart: a byte-order mistake made
        // alike in set and get would cancel out if the get alone were checked.
        EXPECT_EQ(scanner().numeric(c.id), c.value);
        EXPECT_EQ(c.get(), static_cast<int32_t>(c.value));
    }
}

TEST_F(commands, prefix_and_suffix_texts_round_trip_unchanged) {
    struct text_case {
        const char* name;
        int32_t (*set)(uint8_t*, uint8_t, uint8_t);
        int32_t (*get)(uint8_t*, uint8_t);
        uint16_t id;
        bytes text;
    };
    // The 0 byte in the suffix shows that the length, not a terminator, ends a text. The one-byte
    // prefix follows a three-byte one under the same ID 0x0800: its read must return 1, with
    // nothing left of the longer text.
    const text_case cases[] = {
        {"prefix", zq_scanner_set_prefix, zq_scanner_get_prefix, 0x0800, {'>', '>', ' '}},
        {"suffix with a 0 byte",
         zq_scanner_set_suffix,
         zq_scanner_get_suffix,
         0x0801,
         {0x0D, 0x00, 0x0A}},
        {"one-byte prefix", zq_scanner_set_prefix, zq_scanner_get_prefix, 0x0800, {0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bytes text = c.text;
        ASSERT_EQ(c.set(text.data(), static_cast<uint8_t>(text.size()), 0), 0);
        EXPECT_EQ(scanner().data(c.id), c.text);
        bytes back(32, k_fill);
        ASSERT_EQ(c.get(back.data(), static_cast<uint8_t>(back.size())),
                  static_cast<int32_t>(c.text.size()));
        EXPECT_EQ(bytes(back.begin(), back.begin() + c.text.size()), c.text);
        EXPECT_TRUE(untouched_from(back, c.text.size()));
    }
}

// Upper bounds are tried from just above: 3 for light state, focus state and heartbeat type, whose
// 2 is accepted by other tests here, and 101 for the beep volume, whose 100 is. Pointer and length
// are broken one at a time. Trigger mode is absent because its large values are narrowed and sent.
TEST_F(commands, refused_arguments_send_nothing) {
    uint8_t data[4] = {1, 2, 3, 4};
    uint8_t buffer[16];
    expect_refused({
        {"light state 3", [] { return zq_scanner_set_light_state(3, 0); }},
        {"light state 0xFFFFFFFF", [] { return zq_scanner_set_light_state(0xFFFFFFFF, 0); }},
        {"focus state 3", [] { return zq_scanner_set_focus_state(3, 1); }},
        {"beep volume 101", [] { return zq_scanner_set_beep_volume(101, 0); }},
        {"beep volume 255", [] { return zq_scanner_set_beep_volume(255, 0); }},
        {"heartbeat type 3", [] { return zq_scanner_set_heartbeat_type(3, 0); }},
        {"heartbeat type 0xFFFFFFFF", [] { return zq_scanner_set_heartbeat_type(0xFFFFFFFF, 1); }},
        {"heartbeat gap time 0xFFFFFFFF",
         [] { return zq_scanner_set_heartbeat_gap_time(0xFFFFFFFF, 0); }},
        {"heartbeat wait-ACK time 0xFFFFFFFF",
         [] { return zq_scanner_set_heartbeat_wait_ack_time(0xFFFFFFFF, 0); }},
        {"prefix null", [] { return zq_scanner_set_prefix(nullptr, 3, 0); }},
        {"prefix length 0", [&] { return zq_scanner_set_prefix(data, 0, 0); }},
        {"suffix null", [] { return zq_scanner_set_suffix(nullptr, 3, 1); }},
        {"suffix length 0", [&] { return zq_scanner_set_suffix(data, 0, 1); }},
        {"get prefix null", [] { return zq_scanner_get_prefix(nullptr, 16); }},
        {"get prefix length 0", [&] { return zq_scanner_get_prefix(buffer, 0); }},
        {"get suffix null", [] { return zq_scanner_get_suffix(nullptr, 16); }},
        {"get suffix length 0", [&] { return zq_scanner_get_suffix(buffer, 0); }},
        {"version info null", [] { return zq_scanner_get_version_info(nullptr, 16); }},
        {"version info length 0", [&] { return zq_scanner_get_version_info(buffer, 0); }},
        {"product info null", [] { return zq_scanner_get_all_product_info(nullptr, 16); }},
        {"product info length 0", [&] { return zq_scanner_get_all_product_info(buffer, 0); }},
    });
}

TEST_F(commands, short_numeric_replies_read_as_the_number_their_bytes_spell) {
    struct reply_case {
        bytes value;
        uint32_t number;
    };
    // The bytes are read most significant first, and a short value is filled up with zeros at the
    // top: 01 2C is 300, and AB is 171, not the -85 that sign extension would give. Of 12 34 56 78
    // 9A BC the last two are ignored.
    const reply_case cases[] = {
        {{0x01}, 1},
        {{0x01, 0x2C}, 300},
        {{0x01, 0x00, 0x00}, 0x10000},
        {{0x00, 0x00, 0x01, 0x2C}, 300},
        {{0x00, 0x00, 0x01, 0x2C, 0xFF}, 300},  // only the first four count
        {{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}, 0x12345678},
        {{0xFF, 0xFF, 0xFF, 0xFE}, 0xFFFFFFFE},
        {{0xAB}, 0xAB},
    };
    // Bytes of an earlier, longer reply must not leak into a shorter one.
    scanner().set_numeric(0x1010, 0xFFFFFFF0);
    // 0xFFFFFFF0 read as a signed number is -16. Its upper bytes are all ones, so if the one-byte
    // reply 01 that comes next reused them, the result would be 0xFFFFFF01 instead of 1.
    ASSERT_EQ(zq_scanner_get_beep_volume(), -16);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.value.size() << " value bytes, " << c.number);
        answer_gets_with(c.value);
        EXPECT_EQ(zq_scanner_get_beep_volume(), static_cast<int32_t>(c.number));
        bytes b(8, k_fill);
        uint8_t id[2] = {0x10, 0x10};
        ASSERT_EQ(zq_cmd_get_process(id, b.data(), 8), 4);
        // The pass-through hands the number over low byte first, the reverse of the wire: the
        // reply 01 2C becomes 2C 01 00 00, four bytes although two came.
        const bytes le = {uint8_t(c.number), uint8_t(c.number >> 8), uint8_t(c.number >> 16),
                          uint8_t(c.number >> 24)};
        EXPECT_EQ(bytes(b.begin(), b.begin() + 4), le);
        EXPECT_TRUE(untouched_from(b, 4));
    }
}

TEST_F(commands, data_reads_fill_short_long_and_exact_buffers) {
    for (const auto& r : k_data_reads) {
        for (size_t stored : {size_t{6}, size_t{20}}) {
            const bytes value = pattern(stored, static_cast<uint8_t>(stored));
            scanner().set_data(r.id, value);
            // The result is the smaller of the two sizes. With 6 bytes stored, the lengths 1, 4,
            // 6, 10 and 64 give 1, 4, 6, 6 and 6; with 20 stored, 1, 4, 20, 24 and 64 give 1, 4,
            // 20, 20 and 20.
            for (size_t length : {size_t{1}, size_t{4}, stored, stored + 4, size_t{64}}) {
                SCOPED_TRACE(::testing::Message()
                             << r.name << ": " << stored << " stored, length " << length);
                // Eight filler bytes behind the claimed length catch a write past it, and checking
                // from expected onwards also catches a terminator or padding put after a short
                // value.
                bytes b(length + 8, k_fill);
                const size_t expected = std::min(stored, length);
                ASSERT_EQ(r.read(b.data(), static_cast<uint16_t>(length)),
                          static_cast<int32_t>(expected));
                EXPECT_EQ(bytes(b.begin(), b.begin() + expected),
                          bytes(value.begin(), value.begin() + expected));
                EXPECT_TRUE(untouched_from(b, expected));
            }
        }
    }
}

TEST_F(commands, long_data_values_are_cut_to_the_value_area_and_the_callers_length) {
    const bytes value = pattern(600, 3);
    for (const auto& r : k_data_reads) {
        scanner().set_data(r.id, value);
        // Two limits apply, the caller's length and r.area, the most that is delivered of a long
        // value. The lengths area and area + 1 sit on that edge: the first is filled to its last
        // byte, the second must leave one byte alone, as far as max_len allows them.
        for (size_t length : {size_t{50}, r.area, r.area + 1, size_t{600}, size_t{1024}}) {
            // Must come before the buffer size and the expected count are worked out.
            // zq_scanner_get_prefix, for one, takes its length as a uint8_t, in which 600 would
            // turn into 88 and no longer match expected. Several rounds may end up with the same
            // length.
            if (length > r.max_len) length = r.max_len;
            SCOPED_TRACE(::testing::Message() << r.name << ", length " << length);
            bytes b(length + 8, k_fill);
            const size_t expected = std::min(length, r.area);
            ASSERT_EQ(r.read(b.data(), static_cast<uint16_t>(length)),
                      static_cast<int32_t>(expected));
            EXPECT_EQ(bytes(b.begin(), b.begin() + expected),
                      bytes(value.begin(), value.begin() + expected));
            EXPECT_TRUE(untouched_from(b, expected));
        }
    }
}

TEST_F(commands, library_version_is_cut_to_the_callers_length) {
    const std::string text = k_version_text;
    ASSERT_EQ(text.size(), 8u);
    struct version_case {
        int length;  // -1: null buffer
        int32_t result;
    };
    // The result is the length minus 2, but at least 0 and at most the 8 characters of the text:
    // 10 gives 8, 9 gives 7, 3 gives 1, and both 2 and 1 give an empty string. Length 0 and a null
    // buffer are refused with -1.
    const version_case cases[] = {{64, 8}, {10, 8}, {9, 7},  {8, 6},  {3, 1},
                                  {2, 0},  {1, 0},  {0, -1}, {-1, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        std::string b(80, 'x');
        char* buffer = c.length < 0 ? nullptr : b.data();
        // The null buffer goes with the ordinary length 64, so that the -1 can come from the
        // pointer alone.
        const uint8_t length = static_cast<uint8_t>(c.length < 0 ? 64 : c.length);
        EXPECT_EQ(zq_scanner_get_version(buffer, length), c.result);
        if (c.result < 0) {
            EXPECT_EQ(b, std::string(80, 'x'));
            continue;
        }
        const size_t n = static_cast<size_t>(c.result);
        EXPECT_EQ(b.substr(0, n), text.substr(0, n));
        EXPECT_EQ(b[n], '\0');
        EXPECT_LE(n + 1, static_cast<size_t>(length));
        // Nothing behind the terminator changes, not even within the caller's length: for length 9
        // the text takes 7 bytes, the 0 is b[7], and b[8] to b[79] still hold x.
        EXPECT_EQ(b.substr(n + 1), std::string(80 - n - 1, 'x'));
    }
    // Nothing goes to the scanner: a GET behind the calls is the first frame it sees.
    scanner().clear_log();
    scanner().set_numeric(0x1000, 1);
    EXPECT_EQ(zq_scanner_get_trigger_mode(), 1);
    EXPECT_EQ(raw_bytes(), rig_->stream_of({get_frame({0x00, 0x10, 0x00})}));
}

// TEST instead of TEST_F: no fixture sets up a session first, so the text has to come from the
// library itself. The 16 bytes exceed the 10 at which the whole text is returned.
TEST(commands_without_session, library_version_needs_no_init) {
    char b[16];
    EXPECT_EQ(zq_scanner_get_version(b, sizeof b), 8);
    EXPECT_STREQ(b, k_version_text);
}

}  // namespace
