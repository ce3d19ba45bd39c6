// SPDX-License-Identifier: MIT
// Which answer belongs to which command, in both libraries, with scanners that answer
// every frame (promptly or late) and scanners that stay silent for frames sent without
// waiting: a command that has ended is never written, a late answer is taken by its own
// frame, an unanswered frame sent without waiting fails nobody, and commands from several
// threads are served in the order they were issued.
#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <thread>

#include "command_lists.h"
#include "command_support.h"

namespace {

using namespace std::chrono_literals;
using zq::test::bytes;
using zq::test::commands;
using zq::vs::virtual_scanner;
namespace cmd = zq::test::cmd;

using clock_type = std::chrono::steady_clock;

// The key of the frames sent without waiting below: parameter 10 15.
const bytes k_no_wait_key = {0x00, 0x10, 0x15};

int32_t no_wait_set(uint8_t value) {
    uint8_t id[2] = {0x10, 0x15};
    return zq_cmd_set_process(id, &value, 1, 0, 0);
}

bool has_key(const zq::vs::frame& f, const bytes& key) {
    return f.payload.size() >= key.size() && std::equal(key.begin(), key.end(), f.payload.begin());
}

// How the scanner answers the frames sent without waiting.
struct scanner_kind {
    const char* name;
    std::function<void(virtual_scanner&)> set_up;
};

// The scanner takes the frames with `key` and neither stores nor answers them.
void silent_for(virtual_scanner& s, bytes key, uint8_t type = cmd::set) {
    s.set_frame_hook(
        [key, type](const zq::vs::frame& f) { return f.type == type && has_key(f, key); });
}

const scanner_kind k_prompt{"answers every frame promptly", nullptr};
const scanner_kind k_late{"answers every frame late", [](virtual_scanner& s) {
                              s.set_ack_mode(zq::vs::ack_mode::late_ack, 300ms);
                          }};
const scanner_kind k_silent_for_no_wait{"silent for frames sent without waiting",
                                        [](virtual_scanner& s) { silent_for(s, k_no_wait_key); }};

class replies : public commands {
  protected:
    // A new session with a new scanner: no late answer of an earlier case is still on its way.
    void fresh_session() {
        rig_.reset();
        rig_ = zq::test::make_command_rig();
        ASSERT_TRUE(rig_->start());
        scanner().clear_log();
    }
    // The serial line puts a wake byte (and its pause) before every frame.
    bool serial() const { return !rig_->stream_of({bytes{}}).empty(); }
};

TEST_F(replies, a_command_that_timed_out_while_queued_is_never_written) {
    constexpr int k_no_wait_frames = 40;
    const uint16_t trigger_mode = 0x1000;
    for (const auto& kind : {k_prompt, k_late, k_silent_for_no_wait}) {
        SCOPED_TRACE(kind.name);
        fresh_session();
        scanner().set_numeric(trigger_mode, 1);
        if (kind.set_up) kind.set_up(scanner());
        for (int i = 0; i < k_no_wait_frames; ++i)
            ASSERT_EQ(no_wait_set(static_cast<uint8_t>(i)), 0);
        errno = 0;
        const int32_t r = zq_scanner_set_trigger_mode(3, 0);
        const int error = errno;
        // Over the serial line every frame waits for its wake pause; over HID-POS only the
        // frames that owe an answer not yet given wait for their usual answer time. Where
        // the queue drains in time the command is simply carried out.
        const bool must_time_out = serial() || kind.set_up != nullptr;
        if (must_time_out) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(error, ETIMEDOUT);
        }
        ASSERT_TRUE(scanner().wait_frames(k_no_wait_frames, 20s));
        scanner().set_frame_hook(nullptr);
        scanner().set_ack_mode(zq::vs::ack_mode::ack);
        // A get behind everything queued: the set, had it been written, came before it.
        EXPECT_EQ(zq_scanner_get_trigger_mode(), r == 0 ? 3 : 1);
        bool set_written = false;
        for (const auto& f : scanner().frames())
            set_written |= f.type == cmd::set && has_key(f, {0x00, 0x10, 0x00});
        EXPECT_EQ(set_written, r == 0);
    }
}

// The first command is answered late (after its time-out) or not at all; the scanner
// answers the next one after that, in order, as a slow scanner does. The next one gets its
// own answer, whatever came for the first.
TEST_F(replies, a_late_answer_is_taken_by_its_own_frame_not_by_the_next_command) {
    struct late_case {
        const char* name;
        std::function<void(virtual_scanner&)> first_answer;
        std::function<int32_t()> first;
        std::function<void(virtual_scanner&)> next_answer;
        std::function<int32_t()> next;
        int32_t next_result;
        int next_errno;  // 0: the next command succeeds
    };
    // Late, but within the grace after the time-out (800 ms for an ACK, 1000 ms for a reply).
    const auto late_ack = [](virtual_scanner& s) {
        s.set_ack_mode(zq::vs::ack_mode::late_ack, 950ms);
    };
    const auto late_reply = [](virtual_scanner& s) {
        s.set_get_mode(zq::vs::get_mode::late, 1150ms);
    };
    // Answers to the next commands, 300 ms after each.
    const auto then_late_nack = [](virtual_scanner& s) {
        s.set_ack_mode(zq::vs::ack_mode::late_nack, 300ms);
    };
    const auto then_late_ack = [](virtual_scanner& s) {
        s.set_ack_mode(zq::vs::ack_mode::late_ack, 300ms);
        s.set_get_mode(zq::vs::get_mode::late, 300ms);
    };
    const late_case cases[] = {
        {"late ACK, then a NACK", late_ack, [] { return zq_scanner_set_beep_volume(10, 0); },
         then_late_nack, [] { return zq_scanner_set_beep_volume(20, 0); }, -1, EPROTO},
        {"late reply, then a get of a value changed meanwhile", late_reply,
         zq_scanner_get_beep_volume,
         [](virtual_scanner& s) {
             s.set_numeric(0x1010, 30);
             s.set_get_mode(zq::vs::get_mode::late, 300ms);
         },
         zq_scanner_get_beep_volume, 30, 0},
        {"late reply for another key, then a get", late_reply, zq_scanner_get_trigger_mode,
         then_late_ack, zq_scanner_get_beep_volume, 42, 0},
        {"no answer, then an ACK",
         [](virtual_scanner& s) { s.set_ack_mode(zq::vs::ack_mode::silent); },
         zq_scanner_decode_start, then_late_ack, zq_scanner_decode_stop, 0, 0},
        {"no reply, then a reply",
         [](virtual_scanner& s) { s.set_get_mode(zq::vs::get_mode::silent); },
         zq_scanner_get_trigger_mode, then_late_ack, zq_scanner_get_beep_volume, 42, 0},
        {"no answer, then a prompt ACK",
         [](virtual_scanner& s) { s.set_ack_mode(zq::vs::ack_mode::silent); },
         zq_scanner_decode_start, [](virtual_scanner& s) { s.set_ack_mode(zq::vs::ack_mode::ack); },
         zq_scanner_decode_stop, 0, 0},
    };
    for (const auto& kind : {k_prompt, k_silent_for_no_wait}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << kind.name << ": " << c.name);
            fresh_session();
            if (kind.set_up) kind.set_up(scanner());
            scanner().set_numeric(0x1000, 2);
            scanner().set_numeric(0x1010, 42);
            // A frame sent without waiting ahead of it all changes nothing.
            ASSERT_EQ(no_wait_set(1), 0);
            ASSERT_TRUE(scanner().wait_frames(1, 5s));
            c.first_answer(scanner());
            errno = 0;
            EXPECT_EQ(c.first(), -1);
            const int first_error = errno;
            EXPECT_EQ(first_error, ETIMEDOUT);
            c.next_answer(scanner());
            errno = 0;
            const int32_t next = c.next();
            const int error = errno;
            EXPECT_EQ(next, c.next_result);
            if (c.next_errno != 0) {
                EXPECT_EQ(error, c.next_errno);
            }
        }
    }
}

// A frame sent without waiting, then a command the scanner answers at once (NACK or ACK):
// the command gets that answer, whether the frame before it was answered promptly, late
// or never.
TEST_F(replies, an_unanswered_frame_sent_without_waiting_fails_no_later_command) {
    struct next_case {
        const char* name;
        zq::vs::ack_mode mode;
        int32_t result;
        int error;  // 0: success
    };
    const next_case nexts[] = {
        {"NACKed decode start", zq::vs::ack_mode::nack, -1, EPROTO},
        {"acknowledged decode start", zq::vs::ack_mode::ack, 0, 0},
    };
    for (const auto& kind : {k_prompt, k_late, k_silent_for_no_wait}) {
        for (const auto& n : nexts) {
            SCOPED_TRACE(::testing::Message() << kind.name << ": " << n.name);
            fresh_session();
            if (kind.set_up) kind.set_up(scanner());
            ASSERT_EQ(no_wait_set(7), 0);
            ASSERT_TRUE(scanner().wait_frames(1, 5s));
            scanner().set_ack_mode(n.mode);
            errno = 0;
            const int32_t r = zq_scanner_decode_start();
            const int error = errno;
            EXPECT_EQ(r, n.result);
            if (n.error != 0) {
                EXPECT_EQ(error, n.error);
            }
            // The frame sent without waiting reached the scanner before the command.
            const auto frames = scanner().frames();
            ASSERT_GE(frames.size(), 2u);
            EXPECT_TRUE(has_key(frames[0], k_no_wait_key));
            EXPECT_EQ(frames[1].type, cmd::decode_start);
        }
    }
}

// A callback issues gets the scanner never answers, one after another; a get from the
// main thread is served right after the callback's get in progress when it was issued.
TEST_F(replies, commands_from_several_threads_are_served_in_the_order_issued) {
    const bytes unanswered_key = {0x00, 0x10, 0x16};  // focus state
    const bytes main_key = {0x00, 0x10, 0x00};        // trigger mode
    const auto gets_of = [&](const bytes& key) {
        std::vector<size_t> at;
        const auto frames = scanner().frames();
        for (size_t i = 0; i < frames.size(); ++i)
            if (frames[i].type == cmd::get && has_key(frames[i], key)) at.push_back(i);
        return at;
    };
    silent_for(scanner(), unanswered_key, cmd::get);
    scanner().set_numeric(0x1000, 3);
    std::atomic<bool> stop{false}, looping{false};
    log().set_decode_action([&](const zq::test::decode_event&) {
        looping = true;
        while (!stop) zq_scanner_get_focus_state();
        looping = false;
    });
    // However the test ends, the callback stops looping (deinit waits for it).
    const std::unique_ptr<std::atomic<bool>, void (*)(std::atomic<bool>*)> stop_at_exit(
        &stop, [](std::atomic<bool>* s) { *s = true; });
    scanner().send_decode(3, "LOOP");
    // The first get (the barcode's ACK follows once its callback has returned).
    ASSERT_TRUE(scanner().wait_frames(1, 5s));
    ASSERT_EQ(gets_of(unanswered_key).size(), 1u);

    const auto started = clock_type::now();
    EXPECT_EQ(zq_scanner_get_trigger_mode(), 3);
    const auto took = clock_type::now() - started;
    stop = true;

    // Served after the one get it queued behind: no other get of the callback came first.
    const auto mains = gets_of(main_key);
    ASSERT_EQ(mains.size(), 1u);
    size_t callback_gets_before = 0;
    for (size_t at : gets_of(unanswered_key)) callback_gets_before += at < mains[0];
    EXPECT_EQ(callback_gets_before, 1u);
    // The one get ahead of it ends by its time-out and the quiet time after it.
    EXPECT_LT(took, 3s);
    const auto deadline = clock_type::now() + 10s;
    while (looping && clock_type::now() < deadline) std::this_thread::sleep_for(10ms);
    log().set_decode_action(nullptr);
    EXPECT_FALSE(looping.load());
}

}  // namespace
