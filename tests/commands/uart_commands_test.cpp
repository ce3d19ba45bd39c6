// SPDX-License-Identifier: MIT
// libzq_uart: the command rig over a pseudo-terminal, and the commands that differ from
// libzq_hidpos.
#include <cerrno>
#include <memory>
#include <optional>
#include <thread>

#include "command_lists.h"
#include "command_support.h"
#include "serial_session.h"
#include "zq_uart.h"

namespace zq::test {
namespace {

// init, then the port opened on a pseudo-terminal whose master the scanner holds.
class uart_rig : public command_rig {
  public:
    // The session is built here and not with the rig, so session_ stays empty until this has run.
    // restart(), scanner() and path() dereference it without a check and so need start() first. A
    // second call would destroy the old session before building the next one. The EXPECT reports a
    // failure and the returned bool lets the caller stop.
    bool start() override {
        session_.emplace();
        EXPECT_TRUE(session_->ready());
        return session_->ready();
    }
    // Works on the session that start() made and does not replace it. The result is both reported
    // and returned, so a caller such as the follow-up test can wrap it in an ASSERT.
    bool restart() override {
        const bool back = session_->restart();
        EXPECT_TRUE(back);
        return back;
    }
    // Closes the library's side only. session_ stays engaged, so scanner() and path() can still be
    // used afterwards and the port can be opened again on the same path.
    bool detach() override { return zq_scanner_uart_close() == 0; }
    zq::vs::virtual_scanner& scanner() override { return session_->scanner(); }
    const std::string& path() const { return session_->path(); }
    // Every frame follows its own wake byte.
    bytes stream_of(const std::vector<bytes>& frames) const override {
        // Joins the frames into the byte stream expected on the line. One 9-byte frame gives 10
        // bytes, frames of 9 and 10 bytes give 21, and an empty list gives an empty stream.
        bytes out;
        for (const auto& f : frames) {
            out.push_back(0x00);
            out.insert(out.end(), f.begin(), f.end());
        }
        return out;
    }

  private:
    std::optional<serial_session> session_;
};

}  // namespace

// Has external linkage while uart_rig is local to this file, so outside code sees only the
// command_rig interface. The closed-port test casts back to uart_rig, which is valid only while
// this function returns that type.
std::unique_ptr<command_rig> make_command_rig() {
    return std::make_unique<uart_rig>();
}
const char* const k_version_text = "1.0.5[0]";

namespace {

using namespace std::chrono_literals;
using support::set_frame;

// Rows give a name, the call, its expected return value and the frames expected on the line. In
// the frames written out in full, byte 2 is the save flag, byte 3 the command type and bytes 4 to
// 7 the length, high byte first. The length counts everything but the last byte, which is the XOR
// of all bytes before it. For the first frame that is 8 header bytes plus 4 of payload, 0x0C, and
// the XOR comes to 0x1F. The same frame with save flag 0 ends in 0x1E.
TEST_F(commands, uart_settings_send_their_frames) {
    // Static because the lambdas in the table capture nothing, and such a lambda can use a local
    // array only if it has static storage.
    static uint8_t twelve[12] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b'};
    static uint8_t long_suffix[255];
    // Gives neighbouring bytes different values, so the ten bytes sent must be 0 to 9. A copy that
    // started at the wrong offset would not match.
    for (size_t i = 0; i < sizeof long_suffix; ++i) long_suffix[i] = static_cast<uint8_t>(i);
    // The save argument is reduced to 0 or 1 on the wire: save 7 goes out as flag 1. The heartbeat
    // type sends two frames, and the second has flag 0 whatever the caller passed. 2147483647 is
    // 0x7FFFFFFF, sent high byte first, and is the largest wait-ACK time taken, as the refusal
    // test has 2147483648 turned down.
    run({
        // The follow-up is a SET with save flag 0, answered by the scanner.
        {"heartbeat type 1 with save",
         [] { return zq_scanner_set_heartbeat_type(1, 1); },
         0,
         {{0x99, 0xDD, 0x01, 0x03, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x10, 0x44, 0x01, 0x1F},
          {0x99, 0xDD, 0x00, 0x03, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x10, 0x44, 0x01, 0x1E}},
         true},
        {"heartbeat type 2 without save",
         [] { return zq_scanner_set_heartbeat_type(2, 0); },
         0,
         {set_frame(0, {0x00, 0x10, 0x44, 0x02}), set_frame(0, {0x00, 0x10, 0x44, 0x02})},
         true},
        {"heartbeat type 0 with save 7",
         [] { return zq_scanner_set_heartbeat_type(0, 7); },
         0,
         {set_frame(1, {0x00, 0x10, 0x44, 0x00}), set_frame(0, {0x00, 0x10, 0x44, 0x00})},
         true},
        {"prefix on/off 2 is sent as 2",
         [] { return zq_scanner_set_en_prefix(2, 0); },
         0,
         {set_frame(0, {0x00, 0x10, 0x1E, 0x02})}},
        {"suffix on/off 2 with save",
         [] { return zq_scanner_set_en_suffix(2, 1); },
         0,
         {set_frame(1, {0x00, 0x10, 0x1F, 0x02})}},
        {"prefix text of 12 bytes: the first 10 are sent",
         [] { return zq_scanner_set_prefix(twelve, sizeof twelve, 0); },
         0,
         {set_frame(0, concat({{0x01, 0x08, 0x00}, bytes(twelve, twelve + 10)}))}},
        {"suffix text of 255 bytes: the first 10 are sent",
         [] { return zq_scanner_set_suffix(long_suffix, sizeof long_suffix, 1); },
         0,
         {set_frame(1, concat({{0x01, 0x08, 0x01}, bytes(long_suffix, long_suffix + 10)}))}},
        {"heartbeat wait-ACK time 2147483647",
         [] { return zq_scanner_set_heartbeat_wait_ack_time(2147483647u, 0); },
         0,
         {set_frame(0, {0x00, 0x10, 0x46, 0x7F, 0xFF, 0xFF, 0xFF})}},
    });
    // Looks at what the scanner stored and not just at the bytes sent. The key 0x0801 is the
    // second and third payload byte of the suffix frame, and the value is the ten bytes after
    // them.
    EXPECT_EQ(scanner().data(0x0801), bytes(long_suffix, long_suffix + 10));
}

TEST_F(commands, uart_actions_send_their_frames) {
    // The two switches treat values above 1 differently. For the scan switch, 2 sends an empty
    // payload and 3 is refused in the test below. The setcode switch sends an empty payload for 2,
    // 5 and 255 alike. With 0 and 1 both send the value as a single byte. Save 9 becomes flag 1,
    // as in the settings.
    run({
        {"reset: empty payload",
         zq_scanner_reset,
         0,
         {{0x99, 0xDD, 0x00, 0x09, 0x00, 0x00, 0x00, 0x08, 0x45}}},
        {"scan switch 2: empty payload",
         [] { return zq_scanner_scan_sw(2); },
         0,
         {{0x99, 0xDD, 0x00, 0x0F, 0x00, 0x00, 0x00, 0x08, 0x43}}},
        {"scan switch 1",
         [] { return zq_scanner_scan_sw(1); },
         0,
         {wire_frame(0, cmd::scan_sw, {0x01})}},
        {"scan switch 0",
         [] { return zq_scanner_scan_sw(0); },
         0,
         {wire_frame(0, cmd::scan_sw, {0x00})}},
        {"setcode switch 5: empty payload",
         [] { return zq_scanner_cmd_setcode_sw(5, 0); },
         0,
         {{0x99, 0xDD, 0x00, 0x0E, 0x00, 0x00, 0x00, 0x08, 0x42}}},
        {"setcode switch 2 with save",
         [] { return zq_scanner_cmd_setcode_sw(2, 1); },
         0,
         {wire_frame(1, cmd::setcode_sw, {})}},
        {"setcode switch 255",
         [] { return zq_scanner_cmd_setcode_sw(255, 0); },
         0,
         {wire_frame(0, cmd::setcode_sw, {})}},
        {"setcode switch 1",
         [] { return zq_scanner_cmd_setcode_sw(1, 0); },
         0,
         {wire_frame(0, cmd::setcode_sw, {0x01})}},
        {"setcode switch 0 with save 9",
         [] { return zq_scanner_cmd_setcode_sw(0, 9); },
         0,
         {wire_frame(1, cmd::setcode_sw, {0x00})}},
    });
}

// Several values sit just past a limit: 3 follows the on/off value 2 that the settings test has
// accepted, and 2147483648 is 2^31, one more than the largest wait-ACK time accepted there.
TEST_F(commands, uart_refuses_values_outside_its_ranges) {
    expect_refused({
        {"prefix on/off 3", [] { return zq_scanner_set_en_prefix(3, 0); }},
        {"prefix on/off 5", [] { return zq_scanner_set_en_prefix(5, 1); }},
        {"suffix on/off 3", [] { return zq_scanner_set_en_suffix(3, 0); }},
        {"suffix on/off 255", [] { return zq_scanner_set_en_suffix(255, 0); }},
        {"scan switch 3", [] { return zq_scanner_scan_sw(3); }},
        {"scan switch 7", [] { return zq_scanner_scan_sw(7); }},
        {"heartbeat gap time 2147483648",
         [] { return zq_scanner_set_heartbeat_gap_time(2147483648u, 0); }},
        {"heartbeat wait-ACK time 2147483648",
         [] { return zq_scanner_set_heartbeat_wait_ack_time(2147483648u, 1); }},
    });
}

// Checks the value at both ends. The scanner's own copy is read between the set and the get, so a
// failure shows which direction turned the 2 into a plain on/off value.
TEST_F(commands, uart_prefix_enable_2_round_trips) {
    ASSERT_EQ(zq_scanner_set_en_prefix(2, 0), 0);
    EXPECT_EQ(scanner().numeric(0x101E), 2u);
    EXPECT_EQ(zq_scanner_get_en_prefix(), 2);
}

// Closes the port, gathers the calls into one list and expects -1 from them all. The second half
// shows that a refused call leaves nothing behind to be sent once the port is open again.
TEST_F(commands, uart_every_command_is_refused_while_the_port_is_closed) {
    ASSERT_EQ(zq_scanner_uart_close(), 0);
    std::vector<std::pair<std::string, std::function<int32_t()>>> calls = every_get();
    for (const auto& c : acked_commands()) calls.emplace_back(c.name, c.call);
    calls.emplace_back("heartbeat type", [] { return zq_scanner_set_heartbeat_type(1, 0); });
    calls.emplace_back("pass-through set without waiting", [] {
        uint8_t id[2] = {0x10, 0x10};
        uint8_t d[1] = {1};
        return zq_cmd_set_process(id, d, 1, 0, 0);
    });
    // An EXPECT and not an ASSERT, so one command that gets through does not hide the others. The
    // name tells which one it was.
    for (const auto& [name, call] : calls) EXPECT_EQ(call(), -1) << name;
    // Nothing was queued: after reopening, a GET is the first frame on the line.
    ASSERT_EQ(zq_scanner_uart_open(uart_param(static_cast<uart_rig&>(*rig_).path())), 0);
    // Set before the GET so that the answer is known. The 2 read back shows that the reopened port
    // carries traffic both ways.
    scanner().set_numeric(0x1000, 2);
    EXPECT_EQ(zq_scanner_get_trigger_mode(), 2);
    // Compares the whole stream, wake byte included. Bytes left over from any refused call would
    // stand before this GET and break the match.
    EXPECT_EQ(raw_bytes(), rig_->stream_of({wire_frame(0, cmd::get, {0x00, 0x10, 0x00})}));
}

// The heartbeat-type setting is followed by a frame whose answer is not waited for: a
// scanner that answers the setting but not its follow-up fails no later command, and one
// that answers the follow-up (promptly or late) gives that answer to nobody else.
TEST_F(commands, uart_an_unanswered_heartbeat_type_follow_up_fails_no_later_command) {
    // A null answer leaves the scanner at its ordinary prompt ACK. Otherwise the function installs
    // a frame hook. A hook that returns false lets the scanner go on to answer the frame, and one
    // that returns true keeps it silent.
    struct follow_up_case {
        const char* name;
        std::function<void(zq::vs::virtual_scanner&)> answer;
    };
    const follow_up_case cases[] = {
        {"follow-up answered promptly", nullptr},
        {"follow-up answered late",
         [](zq::vs::virtual_scanner& s) {
             // Every setting of the heartbeat type after the first is answered late.
             auto seen = std::make_shared<int>(0);
             // The counter is shared because std::function may copy the hook, and all copies must
             // count together. It is made anew whenever answer runs, so a case starts from 0.
             s.set_frame_hook([&s, seen](const zq::vs::frame& f) {
                 // The size is tested before payload[2] is read, so a shorter payload is not
                 // indexed out of range. Payloads such as 00 10 44 01 pass the filter.
                 if (f.type != cmd::set || f.payload.size() != 4 || f.payload[2] != 0x44)
                     return false;
                 // The count is read before it is raised. The setting sees 0 and is answered
                 // normally, and the follow-up sees 1 and goes on to the late mode.
                 if ((*seen)++ == 0) return false;
                 s.set_ack_mode(zq::vs::ack_mode::late_ack, 300ms);
                 return false;
             });
         }},
        {"follow-up not answered",
         [](zq::vs::virtual_scanner& s) {
             auto seen = std::make_shared<int>(0);
             s.set_frame_hook([seen](const zq::vs::frame& f) {
                 // The counter moves only when the three tests before it hold, so other commands
                 // do not use it up. The setting gives 0 != 0, false, and is answered. The
                 // follow-up gives 1 != 0, true, and is not.
                 return f.type == cmd::set && f.payload.size() == 4 && f.payload[2] == 0x44 &&
                        (*seen)++ != 0;
             });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Hook, ACK mode and log are then reset before the case installs its own hook. Without the
        // cleared log, earlier frames could satisfy the wait for two frames below.
        ASSERT_TRUE(rig_->restart());
        scanner().set_frame_hook(nullptr);
        scanner().set_ack_mode(zq::vs::ack_mode::ack);
        scanner().clear_log();
        if (c.answer) c.answer(scanner());
        ASSERT_EQ(zq_scanner_set_heartbeat_type(1, 1), 0);
        // Must come before the switch to NACK. Otherwise the follow-up could reach the scanner in
        // the new mode and the case would no longer test the answer it is named for.
        ASSERT_TRUE(scanner().wait_frames(2, 5s));  // the setting and its follow-up
        // The next command is NACKed at once; the one after it acknowledged at once.
        scanner().set_ack_mode(zq::vs::ack_mode::nack);
        // Cleared so that EPROTO can only come from the next call. Had that call taken the
        // follow-up's ACK as its own, it would have returned 0 and not -1.
        errno = 0;
        EXPECT_EQ(zq_scanner_decode_start(), -1);
        const int error = errno;
        EXPECT_EQ(error, EPROTO);
        scanner().set_ack_mode(zq::vs::ack_mode::ack);
        EXPECT_EQ(zq_scanner_decode_stop(), 0);
        // Let a late answer pass before the next case.
        std::this_thread::sleep_for(400ms);
    }
}

}  // namespace
}  // namespace zq::test
