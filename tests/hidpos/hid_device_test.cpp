// SPDX-License-Identifier: MIT
// One hid_device on a virtual hidraw node, with a receiver set: each report's payload goes
// to the receiver on the reader's thread instead of into the FIFO, and the receiver is
// called with no bytes once the time it asked for passes without reports.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "event_recorder.h"
#include "hal/hid/hal_hid_device.h"
#include "hid_session.h"

namespace zq::test {
namespace {

using report = zq::vs::hid_report_link::report;

// One call of bytes_received: its bytes (none for a time-out) and its thread.
struct received {
    std::vector<uint8_t> bytes;
    bool timed_out;
    std::thread::id thread;
};

// Answers each call with the wait it is told to: after bytes `after_bytes`, after a
// time-out `after_time_out` for the first `time_outs_wanted` time-outs, then -1.
class recording_receiver final : public transport_events {
  public:
    int32_t bytes_received(const uint8_t* data, uint32_t length) override {
        const bool timed_out = data == nullptr;
        calls.push({timed_out ? std::vector<uint8_t>{} : std::vector<uint8_t>(data, data + length),
                    timed_out, std::this_thread::get_id()});
        if (!timed_out) return after_bytes.load();
        return time_outs.fetch_add(1) + 1 < time_outs_wanted.load() ? after_time_out.load() : -1;
    }
    void line_changed(uint8_t) override {}

    size_t time_out_count() const {
        size_t n = 0;
        for (const auto& c : calls.events()) n += c.timed_out ? 1 : 0;
        return n;
    }

    event_recorder<received> calls;
    std::atomic<int32_t> after_bytes{-1};
    std::atomic<int32_t> after_time_out{-1};
    std::atomic<int> time_outs_wanted{0};
    std::atomic<int> time_outs{0};
};

std::atomic<size_t> s_data_fun_calls{0};
void on_data(uint8_t*, uint32_t) {
    s_data_fun_calls.fetch_add(1);
}

report make_report(std::vector<uint8_t> payload) {
    report r{};
    r[0] = 0x09;
    r[1] = static_cast<uint8_t>(payload.size());
    std::copy(payload.begin(), payload.end(), r.begin() + 2);
    return r;
}

class hid_device_receiver : public ::testing::Test {
  protected:
    void SetUp() override {
        zq::vh::reset();
        s_data_fun_calls.store(0);
        link_ = plug_scanner(0, false);
        ASSERT_NE(link_, nullptr);
        ASSERT_EQ(device_->rcv_data_fun_register(on_data), 0);
        device_->set_receiver(&receiver_);
        ASSERT_EQ(device_->init(k_vid, k_pid, 0), 0);
    }
    void TearDown() override {
        device_->deinit();
        device_.reset();
        link_.reset();
        zq::vh::reset();
    }

    recording_receiver receiver_;
    std::unique_ptr<hid::hid_device> device_ = std::make_unique<hid::hid_device>();
    std::unique_ptr<zq::vs::hid_report_link> link_;
};

TEST_F(hid_device_receiver, reports_go_to_the_receiver_on_the_reading_thread_not_the_fifo) {
    link_->send_report(make_report({0x99, 0x01}));
    link_->send_report(make_report({0x02, 0x03, 0x04}));
    ASSERT_TRUE(receiver_.calls.wait_for_count(2, k_deadline));
    const auto calls = receiver_.calls.events();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].bytes, (std::vector<uint8_t>{0x99, 0x01}));
    EXPECT_EQ(calls[1].bytes, (std::vector<uint8_t>{0x02, 0x03, 0x04}));
    EXPECT_FALSE(calls[0].timed_out);
    EXPECT_NE(calls[0].thread, std::this_thread::get_id());
    EXPECT_EQ(calls[0].thread, calls[1].thread);
    EXPECT_EQ(device_->rcv_buf_len(), 0);

    // Without a receiver the reports go into the FIFO again.
    device_->set_receiver(nullptr);
    link_->send_report(make_report({0x05}));
    const auto until = std::chrono::steady_clock::now() + k_deadline;
    while (device_->rcv_buf_len() < 1 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    uint8_t out[8] = {};
    ASSERT_EQ(device_->rcv(out, sizeof out, 0), 1);
    EXPECT_EQ(out[0], 0x05);
    EXPECT_EQ(receiver_.calls.events().size(), 2u);
    // The data function is told of every report, after its payload was handed on.
    const auto told = std::chrono::steady_clock::now() + k_deadline;
    while (s_data_fun_calls.load() < 3 && std::chrono::steady_clock::now() < told) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(s_data_fun_calls.load(), 3u);
}

TEST_F(hid_device_receiver, time_out_calls_with_no_bytes_until_the_receiver_asks_none) {
    receiver_.after_bytes = 5;
    receiver_.after_time_out = 5;
    receiver_.time_outs_wanted = 2;
    link_->send_report(make_report({0x99}));
    // Two time-outs: the second answers -1, so no third comes.
    ASSERT_TRUE(receiver_.calls.wait_for_count(3, k_deadline));
    // A report answered with -1 shows that the calls before it are all there were.
    receiver_.after_bytes = -1;
    link_->send_report(make_report({0x01}));
    ASSERT_TRUE(receiver_.calls.wait_for_count(4, k_deadline));
    const auto calls = receiver_.calls.events();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_FALSE(calls[0].timed_out);
    EXPECT_TRUE(calls[1].timed_out);
    EXPECT_TRUE(calls[2].timed_out);
    EXPECT_TRUE(calls[1].bytes.empty());
    EXPECT_FALSE(calls[3].timed_out);
    EXPECT_EQ(calls[3].bytes, std::vector<uint8_t>{0x01});
    EXPECT_EQ(calls[1].thread, calls[0].thread);  // on the reading thread
    EXPECT_EQ(receiver_.time_out_count(), 2u);
}

}  // namespace
}  // namespace zq::test
