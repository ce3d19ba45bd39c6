// SPDX-License-Identifier: MIT
// The raw pass-through commands in both libraries: class derivation, cutting, refusals and
// byte order.
#include <climits>
#include <cstring>

#include "command_lists.h"
#include "command_support.h"

namespace {

using namespace std::chrono_literals;
using namespace zq::test;
using namespace zq::test::support;

// The calls are stored as closures and made together by expect_refused at the end. In the fixed
// cases one argument is wrong and the others would pass, so a refusal points to a single check.
TEST_F(commands, pass_through_refuses_arguments_before_sending) {
    uint8_t data[4] = {1, 2, 3, 4};
    uint8_t buffer[16];
    std::vector<refusal_case> cases = {
        {"set: null ID", [&] { return zq_cmd_set_process(nullptr, data, 1, 0, 1); }},
        {"set: null data",
         [] {
             uint8_t id[2] = {0x10, 0x15};
             return zq_cmd_set_process(id, nullptr, 1, 0, 1);
         }},
        {"set: length 0",
         [&] {
             uint8_t id[2] = {0x10, 0x15};
             return zq_cmd_set_process(id, data, 0, 0, 0);
         }},
        {"get: null ID", [&] { return zq_cmd_get_process(nullptr, buffer, sizeof buffer); }},
        {"get: null buffer",
         [] {
             uint8_t id[2] = {0x08, 0x00};
             return zq_cmd_get_process(id, nullptr, 16);
         }},
        {"get: length 0",
         [&] {
             uint8_t id[2] = {0x08, 0x00};
             return zq_cmd_get_process(id, buffer, 0);
         }},
    };
    // Numeric parameters come back as four bytes: a shorter buffer is refused untouched.
    for (uint16_t length : {1, 3}) {
        // The closure runs after the loop, so it takes length by value. Its buffer has 8 bytes
        // although the call is told 1 or 3: a number written in full regardless would land in
        // owned memory and be seen by untouched_from.
        cases.push_back({"get: numeric with length " + std::to_string(length), [length] {
                             uint8_t id[2] = {0x10, 0x15};
                             bytes b(8, k_fill);
                             const int32_t r = zq_cmd_get_process(id, b.data(), length);
                             EXPECT_TRUE(untouched_from(b, 0));
                             return r;
                         }});
    }
    // Only 0x08..0x0B (data) and 0x10..0x1F (numeric) may be set.
    for (uint8_t high : {0x00, 0x06, 0x07, 0x0C, 0x0F, 0x20, 0x80, 0xFF}) {
        // The bytes lie on both sides of the settable ranges: 0x07 and 0x0C next to the data IDs,
        // 0x0F and 0x20 next to the numeric ones.
        cases.push_back({"set: ID high byte " + std::to_string(high), [high, data]() mutable {
                             uint8_t id[2] = {high, 0x01};
                             return zq_cmd_set_process(id, data, sizeof data, 0, 1);
                         }});
    }
    expect_refused(cases);
}

TEST_F(commands, pass_through_set_derives_the_class_and_cuts_to_125_bytes) {
    // The example frame, byte by byte: 99 DD starts it, 01 is the save flag, 03 the set type, 00
    // 00 00 0C the length, then come class 00, ID 10 15 and data 01. The length 12 counts the 8
    // bytes up to its own end plus 4 of payload; the last byte, 4E, is the XOR of the bytes before
    // it.
    std::vector<frame_case> cases = {
        {"example: ID 10 15, data 01, save, wait",
         [] {
             uint8_t id[2] = {0x10, 0x15};
             uint8_t d[1] = {0x01};
             return zq_cmd_set_process(id, d, 1, 1, 1);
         },
         0,
         {{0x99, 0xDD, 0x01, 0x03, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x10, 0x15, 0x01, 0x4E}}},
    };
    struct id_case {
        uint8_t high;
        uint8_t cls;
    };
    // The caller passes no class; it has to follow from the ID's high byte, 1 for data parameters
    // and 0 for numeric ones. The first case must therefore send the payload 01 08 33 00 00 01 2C.
    for (const id_case& c : {id_case{0x08, 1}, {0x09, 1}, {0x0B, 1}, {0x10, 0}, {0x1F, 0}}) {
        bytes d = {0x00, 0x00, 0x01, 0x2C};
        cases.push_back({"ID high byte " + std::to_string(c.high),
                         [c, d]() mutable {
                             uint8_t id[2] = {c.high, 0x33};
                             return zq_cmd_set_process(id, d.data(), 4, 0, 1);
                         },
                         0,
                         {set_frame(0, zq::test::concat({{c.cls, c.high, 0x33}, d}))}});
    }
    // At most 125 data bytes follow the key: the payload never exceeds 128 bytes.
    bytes big = pattern(200, 0x40);
    // A longer request is not an error: the call still returns 0 and the rest is dropped. 125 goes
    // out whole, while 126 and 200 both send 125.
    for (uint16_t length : {1, 124, 125, 126, 200}) {
        const size_t sent = std::min<size_t>(length, 125);
        cases.push_back(
            {"data length " + std::to_string(length),
             [big, length]() mutable {
                 uint8_t id[2] = {0x08, 0x05};
                 return zq_cmd_set_process(id, big.data(), length, 0, 1);
             },
             0,
             {set_frame(0, zq::test::concat(
                               {{0x01, 0x08, 0x05}, bytes(big.begin(), big.begin() + sent)}))}});
    }
    run(cases);
    // The lengths all went to the same ID and the last ones were cut alike, so the scanner must
    // hold the first 125 bytes and none of the other 75.
    EXPECT_EQ(scanner().data(0x0805), bytes(big.begin(), big.begin() + 125));
}

TEST_F(commands, pass_through_set_without_waiting_returns_once_queued) {
    // A waiting call would time out with this scanner, so the expected 0 depends on the last
    // argument, wait, being 0. The scanner still stores the value it does not acknowledge.
    scanner().set_ack_mode(zq::vs::ack_mode::silent);
    run(frame_case{"no scanner answer, no wait",
                   [] {
                       uint8_t id[2] = {0x10, 0x10};
                       uint8_t d[1] = {42};
                       return zq_cmd_set_process(id, d, 1, 0, 0);
                   },
                   0,
                   {set_frame(0, {0x00, 0x10, 0x10, 42})}});
    EXPECT_EQ(scanner().numeric(0x1010), 42u);
}

TEST_F(commands, pass_through_get_derives_the_class) {
    std::vector<frame_case> cases;
    for (uint8_t high : {0x00, 0x06, 0x07, 0x08, 0x0B, 0x0C, 0x0F, 0x10, 0x1F, 0x20, 0xFF}) {
        // A get also goes out for high bytes that a set refuses, such as 0x06 or 0xFF. At the
        // upper edge, 0x1F asks with key 00 1F 05 and returns 4, while 0x20 asks with 01 20 05 and
        // returns the 2 stored bytes.
        const bool numeric = high >= 0x10 && high <= 0x1F;
        const uint16_t id = static_cast<uint16_t>(high << 8 | 0x05);
        if (numeric) {
            scanner().set_numeric(id, 7);
        } else {
            scanner().set_data(id, {0xA5, 0x5A});
        }
        cases.push_back({"ID high byte " + std::to_string(high),
                         [high] {
                             uint8_t pid[2] = {high, 0x05};
                             uint8_t b[16];
                             return zq_cmd_get_process(pid, b, sizeof b);
                         },
                         numeric ? 4 : 2,
                         {get_frame({uint8_t(numeric ? 0 : 1), high, 0x05})}});
    }
    cases.push_back({"example: ID 10 15",
                     [] {
                         uint8_t pid[2] = {0x10, 0x15};
                         uint8_t b[4];
                         return zq_cmd_get_process(pid, b, sizeof b);
                     },
                     4,
                     {{0x99, 0xDD, 0x00, 0x02, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x10, 0x15, 0x48}}});
    cases.push_back({"ID 06 00 asks like the version information",
                     [] {
                         uint8_t pid[2] = {0x06, 0x00};
                         uint8_t b[64];
                         return zq_cmd_get_process(pid, b, sizeof b);
                     },
                     static_cast<int32_t>(scanner().data(0x0600).size()),
                     {{0x99, 0xDD, 0x00, 0x02, 0x00, 0x00, 0x00, 0x0B, 0x01, 0x06, 0x00, 0x4A}}});
    run(cases);
}

TEST_F(commands, pass_through_get_writes_numbers_least_significant_byte_first) {
    struct order_case {
        uint32_t value;
        size_t length;  // the caller's buffer
        bytes expected;
    };
    const order_case cases[] = {
        {300, 4, {0x2C, 0x01, 0x00, 0x00}},        {300, 8, {0x2C, 0x01, 0x00, 0x00}},
        {0x12345678, 4, {0x78, 0x56, 0x34, 0x12}}, {0xFFFFFFFF, 512, {0xFF, 0xFF, 0xFF, 0xFF}},
        {0, 5, {0x00, 0x00, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.value << " into " << c.length);
        scanner().set_numeric(0x1015, c.value);
        // Four spare bytes follow the claimed length. 300 is 0x0000012C and must arrive as 2C 01
        // 00 00; buffers of 5, 8 or 512 bytes still receive four bytes and a result of 4.
        bytes b(c.length + 4, k_fill);
        uint8_t id[2] = {0x10, 0x15};
        ASSERT_EQ(zq_cmd_get_process(id, b.data(), static_cast<uint16_t>(c.length)), 4);
        EXPECT_EQ(bytes(b.begin(), b.begin() + 4), c.expected);
        EXPECT_TRUE(untouched_from(b, 4));
    }
}

}  // namespace
