// SPDX-License-Identifier: MIT
// The serial driver as an object: drivers on their own pseudo-terminals share nothing, and a
// receiver set on a driver takes the bytes read and the calls when its time limit passes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "hal/serial/hal_uart_driver.h"
#include "hal/zq_transport.h"
#include "pty_link.h"

namespace {

using namespace std::chrono_literals;
using zq::uart_driver;
using zq::vs::bytes;
using zq::vs::pty_link;

constexpr zq::uart_line k_115200_8n1{115200, 8, 1, 'N', 0};

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

bytes pattern(uint8_t seed, size_t n) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

bytes joined(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Everything in a driver's FIFO, read until `n` bytes are in or nothing more comes.
bytes drain_fifo(uart_driver& driver, size_t n) {
    bytes got;
    uint8_t buffer[4096];
    wait_for([&] {
        const int32_t k = driver.rcv(buffer, sizeof buffer, 0);
        if (k > 0) got.insert(got.end(), buffer, buffer + k);
        return got.size() >= n;
    });
    return got;
}

// The bytes the scanner side of `link` has received.
bytes received_by_scanner(pty_link& link) {
    bytes got;
    for (const auto& [at, byte] : link.scanner().raw_log()) got.push_back(byte);
    return got;
}

// The line changes one driver reported, through the context it was given.
struct line_record {
    std::mutex lock;
    std::vector<uint8_t> states;

    static void on_line(void* context, uint8_t state) {
        auto* self = static_cast<line_record*>(context);
        std::lock_guard hold(self->lock);
        self->states.push_back(state);
    }
    std::vector<uint8_t> seen() {
        std::lock_guard hold(lock);
        return states;
    }
};

// The data functions carry no context: one per driver, each counting its own bytes.
std::atomic<size_t> s_data_fun_bytes[2];
int32_t data_fun_0(uint8_t*, int32_t n) {
    s_data_fun_bytes[0] += static_cast<size_t>(n);
    return 0;
}
int32_t data_fun_1(uint8_t*, int32_t n) {
    s_data_fun_bytes[1] += static_cast<size_t>(n);
    return 0;
}

// A receiver that keeps what it is handed and answers each call with a time limit.
class recording_receiver final : public zq::transport_events {
  public:
    // The wait returned after bytes, and after a call with none.
    recording_receiver(int32_t after_bytes, int32_t after_time)
        : after_bytes_(after_bytes), after_time_(after_time) {}

    int32_t bytes_received(const uint8_t* data, uint32_t length) override {
        in_call_.store(true);
        if (on_call_) on_call_();
        int32_t wait = after_time_;
        {
            std::lock_guard hold(lock_);
            if (data == nullptr) {
                ++time_calls_;
                if (length != 0) ++bad_calls_;
            } else {
                bytes_.insert(bytes_.end(), data, data + length);
                wait = after_bytes_;
            }
        }
        in_call_.store(false);
        return wait;
    }
    void line_changed(uint8_t) override {}

    bytes got() {
        std::lock_guard hold(lock_);
        return bytes_;
    }
    int time_calls() {
        std::lock_guard hold(lock_);
        return time_calls_;
    }
    int bad_calls() {
        std::lock_guard hold(lock_);
        return bad_calls_;
    }
    bool in_call() const { return in_call_.load(); }
    // Runs at the start of every call, on the reader thread (set before the receiver is).
    void on_call(std::function<void()> action) { on_call_ = std::move(action); }

  private:
    const int32_t after_bytes_;
    const int32_t after_time_;
    std::function<void()> on_call_;
    std::atomic<bool> in_call_{false};
    std::mutex lock_;
    bytes bytes_;
    int time_calls_ = 0;
    int bad_calls_ = 0;
};

TEST(uart_driver, two_drivers_on_two_lines_share_nothing) {
    pty_link link[2];
    std::unique_ptr<uart_driver> driver[2] = {std::make_unique<uart_driver>(),
                                              std::make_unique<uart_driver>()};
    line_record lines[2];
    s_data_fun_bytes[0] = 0;
    s_data_fun_bytes[1] = 0;
    ASSERT_EQ(driver[0]->rcv_data_fun_register(data_fun_0), 0);
    ASSERT_EQ(driver[1]->rcv_data_fun_register(data_fun_1), 0);
    for (int i = 0; i < 2; ++i) {
        driver[i]->set_line_handler(line_record::on_line, &lines[i]);
        ASSERT_GT(driver[i]->open(link[i].slave_path().c_str(), k_115200_8n1, false), 0);
    }

    // Each line's bytes reach its own driver's FIFO and data function only.
    const bytes sent[2] = {pattern(1, 3000), pattern(100, 2000)};
    link[0].scanner().send_raw(sent[0]);
    link[1].scanner().send_raw(sent[1]);
    EXPECT_EQ(drain_fifo(*driver[0], sent[0].size()), sent[0]);
    EXPECT_EQ(drain_fifo(*driver[1], sent[1].size()), sent[1]);
    EXPECT_EQ(s_data_fun_bytes[0].load(), sent[0].size());
    EXPECT_EQ(s_data_fun_bytes[1].load(), sent[1].size());

    // Each driver's sends leave on its own line.
    const bytes frame[2] = {pattern(7, 9), pattern(50, 5)};
    EXPECT_EQ(driver[0]->send(frame[0].data(), static_cast<uint32_t>(frame[0].size())), 0);
    EXPECT_EQ(driver[1]->send(frame[1].data(), static_cast<uint32_t>(frame[1].size())), 0);
    EXPECT_TRUE(wait_for([&] { return received_by_scanner(link[0]).size() >= frame[0].size(); }));
    EXPECT_TRUE(wait_for([&] { return received_by_scanner(link[1]).size() >= frame[1].size(); }));
    EXPECT_EQ(received_by_scanner(link[0]), frame[0]);
    EXPECT_EQ(received_by_scanner(link[1]), frame[1]);

    // Closing the first leaves the second reading, sending and reporting.
    driver[0]->close();
    EXPECT_FALSE(driver[0]->line_up());
    EXPECT_TRUE(driver[1]->line_up());
    EXPECT_EQ(driver[0]->send(frame[0].data(), static_cast<uint32_t>(frame[0].size())), -1);
    const bytes more = pattern(200, 1500);
    link[1].scanner().send_raw(more);
    EXPECT_EQ(drain_fifo(*driver[1], more.size()), more);
    EXPECT_EQ(driver[0]->rcv_buf_len(), 0);

    // A lost line is reported to its own driver's handler, with that driver's context.
    link[1].hang_up();
    EXPECT_TRUE(wait_for([&] { return !lines[1].seen().empty(); }));
    EXPECT_EQ(lines[1].seen(), std::vector<uint8_t>{0});
    EXPECT_TRUE(lines[0].seen().empty());
    EXPECT_FALSE(driver[1]->line_up());

    // Destroying a driver with its reader waiting for the line to come back ends it.
    driver[1].reset();
    driver[0].reset();
}

TEST(uart_driver, a_receiver_gets_the_bytes_and_a_call_when_its_time_passes) {
    pty_link link;
    uart_driver driver;
    s_data_fun_bytes[0] = 0;
    ASSERT_EQ(driver.rcv_data_fun_register(data_fun_0), 0);
    ASSERT_GT(driver.open(link.slave_path().c_str(), k_115200_8n1, false), 0);

    // The FIFO filled up to its last byte: the reader waits for room, the rest stays on
    // the line.
    const bytes fill = pattern(3, uart_driver::k_fifo_size);
    const bytes rest = pattern(9, 700);
    link.scanner().send_raw(fill);
    ASSERT_TRUE(wait_for(
        [&] { return driver.rcv_buf_len() == static_cast<int32_t>(uart_driver::k_fifo_size); }));
    link.scanner().send_raw(rest);

    // A receiver takes what the full FIFO held back, with no room check and without the
    // data function; 40 ms without bytes after them it is called with none, and then no
    // more, since that call returns -1.
    recording_receiver receiver(40, -1);
    driver.set_receiver(&receiver);
    EXPECT_TRUE(wait_for([&] { return receiver.got().size() >= rest.size(); }));
    EXPECT_EQ(receiver.got(), rest);
    EXPECT_TRUE(wait_for([&] { return receiver.time_calls() >= 1; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(receiver.time_calls(), 1);
    EXPECT_EQ(receiver.bad_calls(), 0);
    EXPECT_EQ(s_data_fun_bytes[0].load(), fill.size());
    EXPECT_EQ(driver.rcv_buf_len(), static_cast<int32_t>(uart_driver::k_fifo_size));

    // Back to the FIFO: it still holds what it held, and takes what comes next.
    driver.set_receiver(nullptr);
    EXPECT_EQ(drain_fifo(driver, fill.size()), fill);
    const bytes after = pattern(77, 300);
    link.scanner().send_raw(after);
    EXPECT_EQ(drain_fifo(driver, after.size()), after);
    EXPECT_EQ(receiver.got(), rest);
}

TEST(uart_driver, a_receiver_that_keeps_asking_for_time_is_called_again_and_again) {
    pty_link link;
    uart_driver driver;
    ASSERT_GT(driver.open(link.slave_path().c_str(), k_115200_8n1, false), 0);
    recording_receiver receiver(10, 10);
    driver.set_receiver(&receiver);
    link.scanner().send_raw(pattern(5, 20));
    EXPECT_TRUE(wait_for([&] { return receiver.time_calls() >= 3; }));
    EXPECT_EQ(receiver.got(), pattern(5, 20));
    EXPECT_EQ(receiver.bad_calls(), 0);
}

TEST(uart_driver, a_receiver_taken_away_is_not_called_once_that_has_returned) {
    pty_link link;
    uart_driver driver;
    ASSERT_GT(driver.open(link.slave_path().c_str(), k_115200_8n1, false), 0);
    recording_receiver receiver(-1, -1);
    std::atomic<bool> first{true};
    receiver.on_call([&] {
        if (first.exchange(false)) std::this_thread::sleep_for(300ms);
    });
    driver.set_receiver(&receiver);
    link.scanner().send_raw(pattern(1, 10));
    ASSERT_TRUE(wait_for([&] { return receiver.in_call(); }));
    driver.set_receiver(nullptr);
    // The call in progress has returned; what comes now goes to the FIFO.
    EXPECT_FALSE(receiver.in_call());
    const bytes kept = receiver.got();
    ASSERT_FALSE(kept.empty());
    link.scanner().send_raw(pattern(60, 10));
    const bytes all = joined(pattern(1, 10), pattern(60, 10));
    const bytes fifo = drain_fifo(driver, all.size() - kept.size());
    EXPECT_EQ(joined(kept, fifo), all);
    EXPECT_EQ(receiver.got(), kept);
}

TEST(uart_driver, a_receiver_may_hand_the_line_to_another_from_within_its_call) {
    pty_link link;
    uart_driver driver;
    ASSERT_GT(driver.open(link.slave_path().c_str(), k_115200_8n1, false), 0);
    recording_receiver second(-1, -1);
    recording_receiver first(-1, -1);
    first.on_call([&] { driver.set_receiver(&second); });
    driver.set_receiver(&first);
    link.scanner().send_raw(pattern(1, 10));
    ASSERT_TRUE(wait_for([&] { return first.got().size() + second.got().size() >= 10; }));
    link.scanner().send_raw(pattern(40, 10));
    EXPECT_TRUE(wait_for([&] { return first.got().size() + second.got().size() >= 20; }));
    // The first call went to the first receiver; everything after it to the second.
    EXPECT_FALSE(first.got().empty());
    EXPECT_EQ(joined(first.got(), second.got()), joined(pattern(1, 10), pattern(40, 10)));
    EXPECT_LE(first.got().size(), 10u);
}

TEST(uart_driver, a_receiver_may_close_the_port_from_within_its_call) {
    pty_link link;
    uart_driver driver;
    ASSERT_GT(driver.open(link.slave_path().c_str(), k_115200_8n1, false), 0);
    recording_receiver receiver(-1, -1);
    std::atomic<int> calls{0};
    receiver.on_call([&] {
        if (calls.fetch_add(1) == 0) driver.close();
    });
    driver.set_receiver(&receiver);
    link.scanner().send_raw(pattern(1, 10));
    ASSERT_TRUE(wait_for([&] { return !receiver.got().empty(); }));
    EXPECT_TRUE(wait_for([&] { return !receiver.in_call(); }));
    EXPECT_FALSE(driver.line_up());
    // The port is opened again on the same line (the closed one's reader is joined then),
    // and the FIFO takes its bytes.
    driver.set_receiver(nullptr);
    ASSERT_GT(driver.open(link.slave_path().c_str(), k_115200_8n1, false), 0);
    link.scanner().send_raw(pattern(30, 10));
    EXPECT_EQ(drain_fifo(driver, 10), pattern(30, 10));
    EXPECT_EQ(calls.load(), 1);
}

}  // namespace
