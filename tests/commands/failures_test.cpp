// SPDX-License-Identifier: MIT
// Commands the scanner refuses, leaves unanswered or answers for another key, in both
// libraries; and commands issued back to back.
#include <climits>
#include <cstring>

#include "command_lists.h"
#include "command_support.h"

namespace {

using namespace std::chrono_literals;
using namespace zq::test;
using namespace zq::test::support;

// A NACK must end the call with -1 after a single frame, so the library neither resends nor goes
// on. The log is cleared before each call, which makes the frame count belong to that one command.
TEST_F(commands, nack_fails_every_acknowledged_command) {
    scanner().set_ack_mode(zq::vs::ack_mode::nack);
    for (const auto& c : zq::test::acked_commands()) {
        SCOPED_TRACE(c.name);
        scanner().clear_log();
        EXPECT_EQ(c.call(), -1);
        const auto frames = scanner().frames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].type, c.type);
    }
    // The same commands succeed once the scanner acknowledges again.
    scanner().set_ack_mode(zq::vs::ack_mode::ack);
    // The list is built afresh here. Setting the heartbeat type is not in it, because an accepted
    // one sends a second frame; the next test covers its refusal.
    for (const auto& c : zq::test::acked_commands()) EXPECT_EQ(c.call(), 0) << c.name;
}

TEST_F(commands, heartbeat_type_not_acknowledged_sends_no_follow_up) {
    // Save flag 1, then key class 0x00, id 0x1044 and the value 1.
    const bytes first = set_frame(1, {0x00, 0x10, 0x44, 0x01});
    for (auto mode : {zq::vs::ack_mode::nack, zq::vs::ack_mode::silent}) {
        SCOPED_TRACE(static_cast<int>(mode));
        scanner().set_ack_mode(mode);
        scanner().clear_log();
        EXPECT_EQ(zq_scanner_set_heartbeat_type(1, 1), -1);
        // A GET behind it (answered whatever the ACK mode) is the next frame on the wire.
        scanner().set_numeric(0x1000, 1);
        EXPECT_EQ(zq_scanner_get_trigger_mode(), 1);
        // The whole byte stream is compared, so a heartbeat frame sent between the two would show
        // up as extra bytes.
        EXPECT_EQ(raw_bytes(), rig_->stream_of({first, get_frame({0x00, 0x10, 0x00})}));
    }
}

TEST_F(commands, unanswered_commands_fail_after_their_time_out) {
    scanner().set_ack_mode(zq::vs::ack_mode::silent);
    // Both modes are needed: the ACK mode silences only the sets and actions, and GETs are
    // answered whatever it is.
    scanner().set_get_mode(zq::vs::get_mode::silent);
    const std::pair<const char*, std::function<int32_t()>> cases[] = {
        {"numeric set", [] { return zq_scanner_set_light_state(1, 0); }},
        {"action", zq_scanner_reset},
        {"pass-through set",
         [] {
             uint8_t id[2] = {0x08, 0x01};
             uint8_t d[1] = {'x'};
             return zq_cmd_set_process(id, d, 1, 0, 1);
         }},
        {"numeric get", zq_scanner_get_trigger_mode},
        {"data get",
         [] {
             uint8_t b[8];
             return zq_scanner_get_prefix(b, sizeof b);
         }},
        {"pass-through get",
         [] {
             uint8_t id[2] = {0x10, 0x15};
             uint8_t b[4];
             return zq_cmd_get_process(id, b, sizeof b);
         }},
    };
    for (const auto& [name, call] : cases) {
        SCOPED_TRACE(name);
        scanner().clear_log();
        EXPECT_EQ(call(), -1);
        // One frame shows that the command was really sent, not refused beforehand, and that the
        // time-out led to no resend.
        EXPECT_EQ(scanner().frames().size(), 1u);
    }
}

TEST_F(commands, replies_for_another_key_or_without_value_fail) {
    // Each data id holds three bytes, so a failing read cannot be put down to an id without data.
    for (const auto& r : k_data_reads) scanner().set_data(r.id, {1, 2, 3});
    for (auto mode : {zq::vs::get_mode::wrong_key, zq::vs::get_mode::no_value}) {
        scanner().set_get_mode(mode);
        for (const auto& [name, get] : zq::test::every_get()) {
            SCOPED_TRACE(::testing::Message() << name << ", mode " << static_cast<int>(mode));
            scanner().clear_log();
            // A reply without value bytes must give -1 even for the data reads, not a count of 0
            // bytes copied.
            EXPECT_EQ(get(), -1);
            EXPECT_EQ(scanner().frames().size(), 1u);
        }
    }
}

// Commands issued back to back: the scanner's answer may be back before the caller has
// started waiting for it, and must still count.
TEST_F(commands, back_to_back_commands_all_get_their_answer) {
    scanner().set_numeric(0x1010, 42);
    int answered = 0;
    // Each round can add 2, one for the right volume and one for the accepted beep, so 60 rounds
    // give 120. A single lost answer lowers the sum.
    for (int i = 0; i < 60; ++i) {
        answered += zq_scanner_get_beep_volume() == 42;
        answered += zq_scanner_play_beep(i) == 0;
    }
    EXPECT_EQ(answered, 120);
}

}  // namespace
