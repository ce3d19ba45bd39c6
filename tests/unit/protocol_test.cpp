// SPDX-License-Identifier: MIT
// The frame builder and parser of the command protocol, and the exported reply wait.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "wire_frames.h"
#include "zq_protocol.h"

namespace {

using namespace std::chrono_literals;
using bytes = std::vector<uint8_t>;

// Exercises the exported setcode_cmd functions, which take no session argument and so share one
// state that the fixture initialises before each test. Frames built here go through the parser,
// and the effect is read from its return value, the stored reply or a registered decode function.
// For waits that need an answer, the wait runs on a std::async thread while the test thread plays
// the scanner and feeds frames, repeating them because the moment the wait is armed cannot be
// seen.
bytes frame(uint8_t type, const bytes& payload, uint8_t save = 0) {
    return zq::test::wire_frame(save, type, payload);
}

bytes concat(const bytes& a, const bytes& b) {
    return zq::test::concat({a, b});
}

// Takes the bytes by value, so the parser gets a writable copy and an answer that is fed
// repeatedly stays as built.
int32_t parse(bytes b) {
    return setcode_cmd_cmd_c_process(b.data(), static_cast<uint32_t>(b.size()));
}

// Length and data come from separate calls, so no other thread may be parsing meanwhile. The copy
// stays valid for comparison after later frames.
bytes stored_payload() {
    const int32_t n = setcode_cmd_cmd_c_get_wait_reply_len();
    const uint8_t* p = setcode_cmd_cmd_c_get_wait_reply_data();
    return bytes(p, p + n);
}

struct protocol : ::testing::Test {
    void SetUp() override { setcode_cmd_init(); }
};

TEST_F(protocol, builder_refuses_bad_arguments) {
    static uint8_t big[4088];
    EXPECT_EQ(setcode_cmd_cmd_c_send(SC_CMD_SET, 0, nullptr, 1), -1);
    EXPECT_EQ(setcode_cmd_cmd_c_send(SC_CMD_SET, 0, big, 4088), -1);
    EXPECT_EQ(setcode_cmd_cmd_c_send(255, 0, nullptr, 0), -1);
}

// In these cases -1 goes with input that is still too short for its frame, 0 with input that
// cannot start one, and a positive value is the count of bytes dealt with.
struct parse_case {
    const char* name;
    bytes input;
    int32_t expected;
    bool dispatched;
};

TEST_F(protocol, parser_results) {
    const bytes good = frame(SC_CMD_SET, {0xAB});
    bytes bad_check = good;
    bad_check[good.size() - 1] ^= 1;
    const bytes good_and_more = concat(good, {0x99, 0xDD, 0x00});
    bytes shifted = concat({0x00}, good);
    // Pads to 20 bytes, so the 0 comes from the head being at byte 1 and not from a lack of data.
    shifted.resize(20, 0x00);
    const parse_case cases[] = {
        {"single 99", {0x99}, -1, false},
        {"single 98", {0x98}, 0, false},
        {"99 DC", {0x99, 0xDC}, 0, false},
        {"head and six bytes", {0x99, 0xDD, 1, 2, 3, 4, 5, 6}, -1, false},
        {"good frame", good, static_cast<int32_t>(good.size()), true},
        {"bad check byte", bad_check, 9, false},
        {"good frame and more", good_and_more, static_cast<int32_t>(good.size()), true},
        {"check byte missing", bytes(good.begin(), good.end() - 1), -1, false},
        {"huge length", {0x99, 0xDD, 0, 3, 0xFF, 0xFF, 0xFF, 0xFF, 0xAB, 0x00, 0x11}, -1, false},
        {"frame begins at byte 1", shifted, 0, false},
        {"length below 8", {0x99, 0xDD, 0, 3, 0, 0, 0, 5, 0xAB, 0x00}, 0, false},
        {"length 0", {0x99, 0xDD, 0, 3, 0, 0, 0, 0, 0xAB}, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the stored reply; otherwise the 0xAB of the good frame would make the bad check
        // byte case look dispatched.
        setcode_cmd_init();
        EXPECT_EQ(parse(c.input), c.expected);
        EXPECT_EQ(stored_payload() == bytes{0xAB}, c.dispatched);
    }
    EXPECT_EQ(setcode_cmd_cmd_c_process(nullptr, 5), 0);
    EXPECT_EQ(parse({}), 0);
}

uint8_t s_type;
std::string s_data;
int32_t s_length;
int s_calls;
int32_t record_decode(uint8_t type, uint8_t* data, int32_t length) {
    s_type = type;
    s_length = length;
    // Reads one byte beyond length on purpose: the function is promised a zero there, and the copy
    // lets the test compare it.
    s_data.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(length) + 1);
    ++s_calls;
    return 0;
}

TEST_F(protocol, decoded_data_reaches_the_function_with_a_terminating_zero) {
    ASSERT_EQ(setcode_cmd_decode_data_fun_register(record_decode), 0);
    EXPECT_EQ(setcode_cmd_decode_data_fun_register(nullptr), -1);
    s_calls = 0;
    // Eight bytes before the payload, four of payload and the check byte make 13. The first
    // payload byte is the type, so the function is told a length of 3.
    EXPECT_EQ(parse(frame(SC_CMD_DECODE_DATA, {0x03, 'A', 'B', 'C'})), 13);
    EXPECT_EQ(s_calls, 1);
    EXPECT_EQ(s_type, 3);
    EXPECT_EQ(s_length, 3);
    EXPECT_EQ(s_data, std::string("ABC\0", 4));
}

TEST_F(protocol, decoded_data_without_payload_is_not_delivered) {
    ASSERT_EQ(setcode_cmd_decode_data_fun_register(record_decode), 0);
    s_calls = 0;
    // The frame is still consumed whole, all 9 bytes, although there is no type byte to hand over.
    EXPECT_EQ(parse(frame(SC_CMD_DECODE_DATA, {})), 9);
    EXPECT_EQ(s_calls, 0);
}

TEST_F(protocol, heartbeat_with_a_long_payload_is_ignored) {
    ASSERT_EQ(parse(frame(SC_CMD_SET, {0x01, 0x02})), 11);
    bytes hb = frame(SC_CMD_HEARTBEAT, {0x01, 0x01});
    // The frame has 11 bytes; manage is given 10, without the check byte. Its refusal must leave
    // the earlier reply stored.
    EXPECT_EQ(setcode_cmd_cmd_c_manage(hb.data(), 10), -1);
    EXPECT_EQ(stored_payload(), (bytes{0x01, 0x02}));
    EXPECT_EQ(parse(frame(SC_CMD_HEARTBEAT, {0x00})), 10);
    EXPECT_EQ(stored_payload(), bytes{0x00});
}

TEST_F(protocol, wait_edge_cases_return_at_the_first_look) {
    EXPECT_EQ(setcode_cmd_cmd_c_wait_reply(SC_CMD_ACK, nullptr, 0, 0), -1);
    EXPECT_EQ(setcode_cmd_cmd_c_wait_reply(SC_CMD_NACK, nullptr, 0, 60000), -1);
    // The awaited type decides the result here: 255 gives 0 at once, while NACK above gives -1,
    // both despite the long time-out.
    EXPECT_EQ(setcode_cmd_cmd_c_wait_reply(255, nullptr, 0, 60000), 0);
    EXPECT_EQ(setcode_cmd_cmd_c_wait_reply(SC_CMD_SET, nullptr, 4, 60000), -1);
    EXPECT_EQ(setcode_cmd_cmd_c_wait_reply(SC_CMD_ACK, nullptr, 0, 10), -1);
}

// Feeds `answer` until the wait running in `waiter` has returned; answers that arrive
// before the wait is armed are not matched, so the feeding repeats.
int32_t answer_until_done(std::future<int32_t>& waiter, const bytes& answer) {
    while (waiter.wait_for(2ms) != std::future_status::ready) parse(answer);
    return waiter.get();
}

TEST_F(protocol, ack_wait_ends_on_ack_and_fails_on_nack) {
    const struct {
        uint8_t answer;
        int32_t expected;
    } cases[] = {{SC_CMD_ACK, 0}, {SC_CMD_NACK, -1}};
    for (const auto& c : cases) {
        auto waiter = std::async(std::launch::async, [] {
            return setcode_cmd_cmd_c_wait_reply(SC_CMD_ACK, nullptr, 0, 30000);
        });
        EXPECT_EQ(answer_until_done(waiter,
                                    frame(c.answer, c.answer == SC_CMD_NACK ? bytes{7} : bytes{})),
                  c.expected);
    }
}

TEST_F(protocol, a_second_nack_does_not_turn_into_success) {
    // Answers come in pairs of NACKs, so two usually land between the waiter's looks.
    auto waiter = std::async(std::launch::async, [] {
        return setcode_cmd_cmd_c_wait_reply(SC_CMD_ACK, nullptr, 0, 30000);
    });
    const bytes two_nacks = concat(frame(SC_CMD_NACK, {7}), frame(SC_CMD_NACK, {7}));
    while (waiter.wait_for(1ms) != std::future_status::ready) {
        parse(two_nacks);
        // One parse call handles one frame, and a NACK with one payload byte takes 10, so the
        // second begins at offset 10.
        bytes second(two_nacks.begin() + 10, two_nacks.end());
        parse(second);
    }
    EXPECT_EQ(waiter.get(), -1);
}

TEST_F(protocol, nack_does_not_end_a_parameter_wait) {
    uint8_t out[16] = {};
    auto waiter = std::async(std::launch::async, [&] {
        return setcode_cmd_cmd_c_wait_reply(SC_CMD_SET, out, sizeof out, 30000);
    });
    // Gives the wait time to be armed, since a NACK fed earlier would not be matched and would
    // prove nothing.
    std::this_thread::sleep_for(20ms);
    parse(frame(SC_CMD_NACK, {1}));
    EXPECT_EQ(answer_until_done(waiter, frame(SC_CMD_SET, {0, 0x10, 0, 5})), 4);
    EXPECT_EQ(out[3], 5);
}

TEST_F(protocol, copy_is_bounded_by_capacity_and_stored_length) {
    const bytes reply = frame(SC_CMD_SET, {1, 2, 3, 4, 5, 6});
    const struct {
        uint32_t capacity;
        int32_t expected;
    } cases[] = {{4, 4}, {10, 6}};
    for (const auto& c : cases) {
        uint8_t out[10] = {};
        auto waiter = std::async(std::launch::async, [&] {
            return setcode_cmd_cmd_c_wait_reply(SC_CMD_SET, out, c.capacity, 30000);
        });
        EXPECT_EQ(answer_until_done(waiter, reply), c.expected);
        // Each payload byte equals its position counted from 1, so the last one copied equals the
        // count. With capacity 4, out[3] is 4 and out[4] keeps its initial 0, showing that nothing
        // was written past the limit.
        EXPECT_EQ(out[c.expected - 1], c.expected);
        EXPECT_EQ(out[c.expected], 0);
    }
}

}  // namespace
