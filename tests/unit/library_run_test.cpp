// SPDX-License-Identifier: MIT
// Two library runs (a library's scanner on its own context) side by side over transports
// of the test: each one's barcodes, answers and connection reports stay with it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "include/zq_protocol.h"
#include "protocol/sc_session.h"
#include "scanner/command_table.h"
#include "scanner/library_run.h"
#include "tests/support/wire_frames.h"

namespace {

using bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

const zq::scanner_profile k_profile = {
    .name = "zq_test",
    .reply_poll_ms = 5,
    .version = {0, 0, 0, 0},
    .affix_enable_value = [](uint8_t e) { return e != 0 ? 1 : 0; },
    .affix_data_len = [](uint32_t n) { return static_cast<int>(n); },
    .heartbeat_followup_type = SC_CMD_HEARTBEAT,
    .heartbeat_followup_keeps_save = true,
    .heartbeat_time_max = 0x80000000u,
    .reset_payload = {},
    .scan_sw_payload = [](uint8_t e, uint8_t* out) { return *out = e, 1; },
    .setcode_sw_payload = [](uint8_t e, uint8_t* out) { return *out = e, 1; },
    .connect_setup = {},
    .send_pace_ms = 10,
    .time_out_queued = true,
};

// Records what the scanner writes and hands bytes up as a reading thread would.
class test_line final : public zq::transport, public zq::frame_link {
  public:
    zq::partial_frame_limits partial_frame_ms(uint32_t) const override { return {100, 1000}; }
    int32_t start(zq::transport_events& events) override {
        events_ = &events;
        return 0;
    }
    void stop() override { events_ = nullptr; }
    bool accepts_commands() override { return true; }
    uint32_t before_frame() override { return 0; }
    int32_t send(const uint8_t* data, uint32_t length) override {
        {
            std::lock_guard lock(mutex_);
            sent_.emplace_back(data, data + length);
        }
        changed_.notify_all();
        return static_cast<int32_t>(length);
    }
    void receive(const bytes& b) {
        events_->bytes_received(b.data(), static_cast<uint32_t>(b.size()));
    }
    void line_changed(uint8_t state) { events_->line_changed(state); }
    bool wait_sent(size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return sent_.size() >= count; });
    }
    std::vector<bytes> sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }

  private:
    zq::transport_events* events_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<bytes> sent_;
};

// What one scanner's callbacks were handed, with the user data they were given.
struct heard {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<bytes> barcodes;
    std::vector<uint8_t> states;

    static int32_t on_decode(void* user, uint8_t type, uint8_t* data, int32_t length) {
        auto* h = static_cast<heard*>(user);
        {
            std::lock_guard lock(h->mutex);
            bytes b{type};
            b.insert(b.end(), data, data + length);
            h->barcodes.push_back(b);
        }
        h->changed.notify_all();
        return 0;
    }
    static void on_state(void* user, uint8_t state) {
        auto* h = static_cast<heard*>(user);
        std::lock_guard lock(h->mutex);
        h->states.push_back(state);
    }
    bool wait_barcodes(size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return barcodes.size() >= count; });
    }
};

struct scanner {
    test_line line;
    zq::sc_session session{line};
    heard callbacks;
    std::shared_ptr<zq::library_run> run = std::make_shared<zq::library_run>(
        zq::context::make(ZQD_CONTEXT_THREADED), line, k_profile, session,
        zq::scanner_callbacks{heard::on_decode, heard::on_state, &callbacks});
};

const bytes k_ack = zq::test::wire_frame(0, SC_CMD_ACK, {});

// The table's plan of a command without an argument.
zq::table::plan plan_of(int32_t command) {
    zqd_request r{};
    r.command = command;
    zq::table::plan p;
    EXPECT_EQ(zq::table::build(k_profile, r, p), 0);
    return p;
}

TEST(library_run, two_runs_keep_their_barcodes_answers_and_reports_apart) {
    scanner one, two;
    ASSERT_EQ(one.run->start(), 0);
    ASSERT_EQ(two.run->start(), 0);

    // A barcode read on one reaches only its callback, with its user data, and its ACK
    // goes out on its own line once the callback has returned.
    one.line.receive(zq::test::wire_frame(0, SC_CMD_DECODE_DATA, {0x03, 'O', 'N', 'E'}));
    ASSERT_TRUE(one.callbacks.wait_barcodes(1));
    EXPECT_EQ(one.callbacks.barcodes, (std::vector<bytes>{{0x03, 'O', 'N', 'E'}}));
    ASSERT_TRUE(one.line.wait_sent(1));
    EXPECT_EQ(one.line.sent(), std::vector<bytes>{k_ack});
    EXPECT_TRUE(two.callbacks.barcodes.empty());
    EXPECT_TRUE(two.line.sent().empty());

    // A command on two goes out on two's line and is answered there only.
    auto answered = std::async(std::launch::async, [&] {
        return two.run->execute(plan_of(ZQD_CMD_DECODE_START), nullptr, 0);
    });
    ASSERT_TRUE(two.line.wait_sent(1));
    one.line.receive(k_ack);  // an answer on the other line is not two's
    EXPECT_EQ(answered.wait_for(100ms), std::future_status::timeout);
    two.line.receive(k_ack);
    EXPECT_EQ(answered.get(), 0);
    EXPECT_EQ(one.line.sent().size(), 1u);

    // A line lost on one is reported to one only (here on this thread, as within a
    // lifecycle call, so that the stops below cannot drop it undelivered).
    {
        zq::lifecycle_scope scope;
        one.line.line_changed(0);
    }
    two.run->stop();
    one.run->stop();
    std::lock_guard lock_one(one.callbacks.mutex);
    std::lock_guard lock_two(two.callbacks.mutex);
    EXPECT_EQ(one.callbacks.states, std::vector<uint8_t>{0});
    EXPECT_TRUE(two.callbacks.states.empty());
}

}  // namespace
