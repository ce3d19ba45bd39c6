// SPDX-License-Identifier: MIT
// The reply exchange on its own: a send side that writes frames as the send thread does,
// and a scanner side that answers each frame on a timetable. Two commands in a row; the
// answers to the first (prompt, late, missing, NACK, followed by other frames) never
// reach the second. Each case has an exchange of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "include/zq_protocol.h"
#include "protocol/sc_reply.h"

namespace {

using namespace std::chrono_literals;
using bytes = std::vector<uint8_t>;
namespace reply = zq::reply;

constexpr uint32_t k_timeout_ms = 200;  // each waiting command's time-out here

// Writes a frame as the send thread does: waits while the line is held (looking again
// every 10 ms, as an answer ends the hold), then expects.
uint64_t write(zq::reply_exchange& ex, uint8_t type, uint64_t ticket) {
    for (;;) {
        if (ex.ended(ticket)) return reply::k_not_written;
        while (const uint32_t hold = ex.hold_ms())
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(hold, 10u)));
        const uint64_t entry = ex.expect(type, ticket);
        if (entry == reply::k_held) continue;
        if (entry != reply::k_not_written) ex.sent(entry, true);
        return entry;
    }
}

struct answer {
    std::chrono::milliseconds after;  // from the write of its frame
    uint8_t type;
    bytes payload;
};

struct command {
    bool waits;
    uint8_t type;  // SC_CMD_SET (answered with an ACK) or SC_CMD_GET (with a SET reply)
    std::vector<answer> answers;
};

struct outcome {
    int32_t result;
    reply::failure why;
    bytes reply;
};

// Issues `c`: opens its wait, writes its frame, starts its answers; returns its outcome
// (nothing waited for: the default outcome).
outcome issue(zq::reply_exchange& ex, const command& c, std::vector<std::thread>& scanner) {
    reply::waiter w;
    uint8_t buffer[16] = {};
    if (c.waits) {
        const int32_t awaited = c.type == SC_CMD_GET ? SC_CMD_SET : SC_CMD_ACK;
        ex.open(w, awaited, buffer, sizeof buffer, k_timeout_ms);
    }
    const uint64_t entry = write(ex, c.type, c.waits ? w.ticket : 0);
    EXPECT_NE(entry, reply::k_not_written);
    const auto written = std::chrono::steady_clock::now();
    for (const auto& a : c.answers) {
        scanner.emplace_back([&ex, a, written] {
            std::this_thread::sleep_until(written + a.after);
            ex.dispatch(a.type, a.payload.data(), static_cast<uint32_t>(a.payload.size()));
        });
    }
    if (!c.waits) return {0, reply::failure::none, {}};
    const int32_t r = ex.wait(w);
    return {r, w.why, r > 0 ? bytes(buffer, buffer + r) : bytes{}};
}

const bytes k_reply_a = {0x00, 0x10, 0x00, 0, 0, 0, 2};
const bytes k_reply_b = {0x00, 0x10, 0x10, 0, 0, 0, 42};
const auto k_late = std::chrono::milliseconds(k_timeout_ms + 150);  // within the grace

answer ack(std::chrono::milliseconds at = 0ms) {
    return {at, SC_CMD_ACK, {}};
}
answer nack(std::chrono::milliseconds at = 0ms) {
    return {at, SC_CMD_NACK, {0x01}};
}
answer set_reply(const bytes& value, std::chrono::milliseconds at = 0ms) {
    return {at, SC_CMD_SET, value};
}

TEST(reply_exchange, answers_reach_the_frame_they_belong_to) {
    struct order_case {
        const char* name;
        command first;
        outcome first_out;
        command next;
        outcome next_out;
    };
    using F = reply::failure;
    const order_case cases[] = {
        {"prompt",
         {true, SC_CMD_SET, {ack()}},
         {0, F::none, {}},
         {true, SC_CMD_SET, {nack()}},
         {-1, F::refused, {}}},
        {"NACK",
         {true, SC_CMD_SET, {nack()}},
         {-1, F::refused, {}},
         {true, SC_CMD_SET, {ack()}},
         {0, F::none, {}}},
        {"late ACK",
         {true, SC_CMD_SET, {ack(k_late)}},
         {-1, F::timed_out, {}},
         {true, SC_CMD_SET, {nack()}},
         {-1, F::refused, {}}},
        {"late reply",
         {true, SC_CMD_GET, {set_reply(k_reply_a, k_late)}},
         {-1, F::timed_out, {}},
         {true, SC_CMD_GET, {set_reply(k_reply_b)}},
         {7, F::none, k_reply_b}},
        // The quiet time after the time-out is longer than the next command's time-out:
        // it is not counted against it.
        {"missing ACK",
         {true, SC_CMD_SET, {}},
         {-1, F::timed_out, {}},
         {true, SC_CMD_SET, {ack()}},
         {0, F::none, {}}},
        {"reply followed by other frames",
         {true,
          SC_CMD_GET,
          {set_reply(k_reply_a),
           {0ms, SC_CMD_DECODE_DATA, {0x03, 'X'}},
           {0ms, SC_CMD_HEARTBEAT, {0x00}},
           ack()}},
         {7, F::none, k_reply_a},
         {true, SC_CMD_GET, {set_reply(k_reply_b)}},
         {7, F::none, k_reply_b}},
        {"prompt, not waited for",
         {false, SC_CMD_SET, {ack()}},
         {},
         {true, SC_CMD_SET, {nack()}},
         {-1, F::refused, {}}},
        {"late, not waited for",
         {false, SC_CMD_SET, {ack(150ms)}},
         {},
         {true, SC_CMD_SET, {nack()}},
         {-1, F::refused, {}}},
        {"missing, not waited for",
         {false, SC_CMD_SET, {}},
         {},
         {true, SC_CMD_SET, {ack()}},
         {0, F::none, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zq::reply_exchange ex;
        std::vector<std::thread> scanner;
        const outcome first = issue(ex, c.first, scanner);
        if (c.first.waits) {
            EXPECT_EQ(first.result, c.first_out.result);
            EXPECT_EQ(first.why, c.first_out.why);
            EXPECT_EQ(first.reply, c.first_out.reply);
        }
        const outcome next = issue(ex, c.next, scanner);
        EXPECT_EQ(next.result, c.next_out.result);
        EXPECT_EQ(next.why, c.next_out.why);
        EXPECT_EQ(next.reply, c.next_out.reply);
        for (auto& t : scanner) t.join();
    }
}

TEST(reply_exchange, a_command_that_ended_while_queued_is_never_written) {
    zq::reply_exchange ex;
    reply::waiter w;
    ex.open(w, SC_CMD_ACK, nullptr, 0, 20);
    EXPECT_EQ(ex.wait(w), -1);
    EXPECT_EQ(w.why, reply::failure::timed_out);
    EXPECT_TRUE(ex.ended(w.ticket));
    EXPECT_EQ(ex.expect(SC_CMD_SET, w.ticket), reply::k_not_written);
    // Its frame was never written: nothing holds the line.
    EXPECT_EQ(ex.hold_ms(), 0u);
}

TEST(reply_exchange, the_line_is_held_only_while_an_answer_nobody_waits_for_is_owed) {
    zq::reply_exchange ex;
    const uint64_t entry = ex.expect(SC_CMD_SET, 0);
    ex.sent(entry, true);
    const uint32_t held = ex.hold_ms();
    EXPECT_GT(held, 0u);
    EXPECT_LE(held, reply::k_usual_answer_ms);
    EXPECT_EQ(ex.expect(SC_CMD_SET, 0), reply::k_held);
    ex.dispatch(SC_CMD_ACK, nullptr, 0);  // its answer ends the hold at once
    EXPECT_EQ(ex.hold_ms(), 0u);
}

}  // namespace
