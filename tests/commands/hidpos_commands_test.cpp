// SPDX-License-Identifier: MIT
// libzq_hidpos: the command rig over a virtual hidraw node, and the commands that differ
// from libzq_uart.
#include <climits>
#include <optional>

#include "command_lists.h"
#include "command_support.h"
#include "hid_rig.h"
#include "zq_hidpos.h"

namespace zq::test {
namespace {

// start, restart, detach and the destructor must name the same node, or the unplug would miss the
// scanner.
constexpr int k_node = 0;

// The scanner plugged as /dev/hidraw0 before init, so init finds it, sends the
// connection set-up and reports the connection.
class hidpos_rig : public command_rig {
  public:
    bool start() override {
        session_.emplace();
        link_ = session_->plug(k_node, false);  // no monitor listens yet
        // The ASSERT macros return void and cannot be used in a function that returns bool, so the
        // failure is recorded first and false returned by hand.
        EXPECT_NE(link_, nullptr);
        if (link_ == nullptr) return false;
        EXPECT_TRUE(session_->ready());
        // The set-up has been acknowledged before the connection is reported.
        const bool connected = session_->ready() && session_->init_connected(*link_);
        EXPECT_TRUE(connected);
        return connected;
    }
    bool restart() override {
        auto& log = callback_log::instance();
        EXPECT_EQ(zq_scanner_deinit(), 0);
        // After detach the old link is given up and link_ is pointed at a new one, so a reference
        // taken from scanner() earlier must not be used after restart. Without a detach the node
        // stays plugged and the link is kept.
        if (detached_) {  // plugged again before init, as at the start
            session_->release_links();
            link_ = session_->plug(k_node, false);
            detached_ = false;
            if (link_ == nullptr) return false;
        }
        // Counted after deinit, which reports a 0 of its own. With the states 1, 0 logged the
        // count is 2, and the wait is for a third report; a count taken before deinit would be
        // satisfied by that 0.
        const size_t states = log.states().size();
        EXPECT_EQ(zq_scanner_init(), 0);
        // init reports the scanner it finds again.
        const bool connected = log.wait_states(states + 1) && log.states().back() == 1;
        EXPECT_TRUE(connected);
        return connected;
    }
    bool detach() override {
        auto& log = callback_log::instance();
        // Taken before the unplug, because the report may arrive before unplug returns.
        const size_t states = log.states().size();
        // Set before the outcome is known, so restart plugs the scanner in again even when the
        // wait below fails.
        detached_ = true;
        const bool gone =
            zq::vh::unplug(k_node, true) && log.wait_states(states + 1) && log.states().back() == 0;
        EXPECT_TRUE(gone);
        return gone;
    }
    ~hidpos_rig() override {
        // The library goes down first, while the session and its link still exist: members are
        // destroyed only after this body has run.
        zq_scanner_deinit();
        zq::vh::unplug(k_node, false);
    }
    // Valid only once start() has succeeded, since link_ is null until then.
    zq::vs::virtual_scanner& scanner() override { return link_->scanner(); }
    // Frames go out as they are, split into reports that the link joins again.
    bytes stream_of(const std::vector<bytes>& frames) const override {
        bytes out;
        for (const auto& f : frames) out.insert(out.end(), f.begin(), f.end());
        return out;
    }

  private:
    std::optional<hid_session> session_;
    zq::vs::hid_report_link* link_ = nullptr;  // owned by the session
    bool detached_ = false;
};

}  // namespace

// Outside the unnamed namespace, because the shared test cases are linked against this definition.
std::unique_ptr<command_rig> make_command_rig() {
    return std::make_unique<hidpos_rig>();
}
// A const at namespace scope would be local to its source file; the extern declaration in
// command_rig.h is what makes this one visible to the linker.
const char* const k_version_text = "1.0.3[0]";

namespace {

using support::set_frame;

// The frames written out in full pin the layout without help from wire_frame. After 99 DD come the
// save flag, the type and a four-byte length that counts the 8 header bytes and the payload: 8 + 4
// = 0x0C. The last byte is the XOR of those before it. Changing type 03 to 10 therefore turns 1F
// into 0C.
TEST_F(commands, hidpos_settings_send_their_frames) {
    // Static, so that the lambdas can use it without a capture. The values run from 0x20 to 0x9C
    // without repeating, so a shifted or shortened text is noticed.
    static uint8_t text[125];
    for (size_t i = 0; i < sizeof text; ++i) text[i] = static_cast<uint8_t>(0x20 + i);
    // Any save value other than 0 goes out as 1. Numbers are sent high byte first, in one byte for
    // the small settings and in four for the times: 2147483648 becomes 80 00 00 00. The longest
    // text, 125 bytes, makes a payload of 128 with its 3 key bytes.
    run({
        // The follow-up is a heartbeat frame with the first frame's save flag, unanswered.
        {"heartbeat type 1 with save",
         [] { return zq_scanner_set_heartbeat_type(1, 1); },
         0,
         {{0x99, 0xDD, 0x01, 0x03, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x10, 0x44, 0x01, 0x1F},
          {0x99, 0xDD, 0x01, 0x10, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x10, 0x44, 0x01, 0x0C}}},
        {"heartbeat type 2 without save",
         [] { return zq_scanner_set_heartbeat_type(2, 0); },
         0,
         {set_frame(0, {0x00, 0x10, 0x44, 0x02}),
          wire_frame(0, cmd::heartbeat, {0x00, 0x10, 0x44, 0x02})}},
        {"heartbeat type 0 with save 7",
         [] { return zq_scanner_set_heartbeat_type(0, 7); },
         0,
         {set_frame(1, {0x00, 0x10, 0x44, 0x00}),
          wire_frame(1, cmd::heartbeat, {0x00, 0x10, 0x44, 0x00})}},
        {"prefix on/off 2 is sent as 1",
         [] { return zq_scanner_set_en_prefix(2, 0); },
         0,
         {set_frame(0, {0x00, 0x10, 0x1E, 0x01})}},
        {"prefix on/off 5 is sent as 1",
         [] { return zq_scanner_set_en_prefix(5, 0); },
         0,
         {set_frame(0, {0x00, 0x10, 0x1E, 0x01})}},
        {"suffix on/off 255 with save is sent as 1",
         [] { return zq_scanner_set_en_suffix(255, 1); },
         0,
         {set_frame(1, {0x00, 0x10, 0x1F, 0x01})}},
        {"prefix text of 12 bytes is sent whole",
         [] { return zq_scanner_set_prefix(text, 12, 0); },
         0,
         {set_frame(0, concat({{0x01, 0x08, 0x00}, bytes(text, text + 12)}))}},
        {"suffix text of 125 bytes fills the payload",
         [] { return zq_scanner_set_suffix(text, 125, 1); },
         0,
         {set_frame(1, concat({{0x01, 0x08, 0x01}, bytes(text, text + 125)}))}},
        {"heartbeat gap time 2147483648",
         [] { return zq_scanner_set_heartbeat_gap_time(2147483648u, 0); },
         0,
         {set_frame(0, {0x00, 0x10, 0x45, 0x80, 0x00, 0x00, 0x00})}},
        {"heartbeat wait-ACK time 2147483648 with save",
         [] { return zq_scanner_set_heartbeat_wait_ack_time(2147483648u, 1); },
         0,
         {set_frame(1, {0x00, 0x10, 0x46, 0x80, 0x00, 0x00, 0x00})}},
    });
    // Only the 125-byte case writes the suffix, so the scanner must still hold that text whole.
    EXPECT_EQ(scanner().data(0x0801), bytes(text, text + 125));
}

// Switch values other than 0 are sent as 1. The scan switch takes no save argument and its frame
// carries 0, while the setcode switch passes its own on, with 9 sent as 1.
TEST_F(commands, hidpos_actions_send_their_frames) {
    run({
        {"reset: payload 20 00 02",
         zq_scanner_reset,
         0,
         {{0x99, 0xDD, 0x00, 0x09, 0x00, 0x00, 0x00, 0x0B, 0x20, 0x00, 0x02, 0x64}}},
        {"scan switch 7 is sent as 1",
         [] { return zq_scanner_scan_sw(7); },
         0,
         {wire_frame(0, cmd::scan_sw, {0x01})}},
        {"scan switch 2 is sent as 1",
         [] { return zq_scanner_scan_sw(2); },
         0,
         {wire_frame(0, cmd::scan_sw, {0x01})}},
        {"scan switch 1",
         [] { return zq_scanner_scan_sw(1); },
         0,
         {wire_frame(0, cmd::scan_sw, {0x01})}},
        {"scan switch 0",
         [] { return zq_scanner_scan_sw(0); },
         0,
         {wire_frame(0, cmd::scan_sw, {0x00})}},
        {"setcode switch 5 is sent as 1",
         [] { return zq_scanner_cmd_setcode_sw(5, 0); },
         0,
         {wire_frame(0, cmd::setcode_sw, {0x01})}},
        {"setcode switch 1 with save",
         [] { return zq_scanner_cmd_setcode_sw(1, 1); },
         0,
         {wire_frame(1, cmd::setcode_sw, {0x01})}},
        {"setcode switch 0 with save 9",
         [] { return zq_scanner_cmd_setcode_sw(0, 9); },
         0,
         {wire_frame(1, cmd::setcode_sw, {0x00})}},
    });
}

// These values lie just past the limits that the settings test shows to be accepted: 125 bytes of
// text and a time of 2147483648. With its key, a text of 126 bytes would need a payload of 129.
TEST_F(commands, hidpos_refuses_values_outside_its_ranges) {
    // As long as the largest length passed below; the contents play no part.
    static uint8_t text[255] = {};
    expect_refused({
        {"prefix text of 126 bytes", [] { return zq_scanner_set_prefix(text, 126, 0); }},
        {"prefix text of 255 bytes", [] { return zq_scanner_set_prefix(text, 255, 1); }},
        {"suffix text of 126 bytes", [] { return zq_scanner_set_suffix(text, 126, 0); }},
        {"heartbeat gap time 2147483649",
         [] { return zq_scanner_set_heartbeat_gap_time(2147483649u, 0); }},
        {"heartbeat wait-ACK time 2147483649",
         [] { return zq_scanner_set_heartbeat_wait_ack_time(2147483649u, 0); }},
    });
}

TEST_F(commands, hidpos_gap_time_2147483648_round_trips_as_a_negative_number) {
    ASSERT_EQ(zq_scanner_set_heartbeat_gap_time(2147483648u, 0), 0);
    // Read from the scanner's side first, which shows that the value arrived unsigned and intact.
    EXPECT_EQ(scanner().numeric(0x1045), 2147483648u);
    // The getter returns int32_t, where the bits 80000000 mean -2147483648. A negative result from
    // this getter is thus not in itself a failure; the failure value is -1.
    EXPECT_EQ(zq_scanner_get_heartbeat_gap_time(), INT32_MIN);
}

}  // namespace
}  // namespace zq::test
