// SPDX-License-Identifier: MIT
// The serial line as the library meets it beyond a well-behaved pseudo-terminal: bursts
// faster than the core takes them, a line that hangs up, a peer that holds the line with
// XOFF, and opens that fail while a port is open.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proc_view.h"
#include "uart_fixture.h"
#include "zq_hal_uart.h"

namespace {

using namespace std::chrono_literals;
using zq::test::descriptors_to;
using zq::test::thread_cpu_ms;
using zq::test::uart_param;
using zq::vs::bytes;
using zq::vs::virtual_scanner;

const bytes k_decode_start = {0x99, 0xDD, 0x00, 0x04, 0x00, 0x00, 0x00, 0x08, 0x48};
constexpr uint8_t k_xoff = 0x13;
constexpr uint8_t k_xon = 0x11;

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::string barcode_text(int i) {
    char text[16];
    std::snprintf(text, sizeof text, "B%05d", i);
    return text;
}

struct uart_line : zq::test::uart_session {};

// An application that takes its time over the first barcode (half a second), and so holds
// up the library's receive thread while the line keeps delivering.
std::atomic<bool> s_first_barcode{true};
int32_t slow_first_decode(uint8_t type, uint8_t* data, int32_t length) {
    if (s_first_barcode.exchange(false)) std::this_thread::sleep_for(500ms);
    return zq::test::callback_log::on_decode(type, data, length);
}

TEST_F(uart_line, burst_of_5000_back_to_back_barcodes_loses_nothing) {
    constexpr int count = 5000;
    s_first_barcode = true;
    ASSERT_EQ(zq_scanner_decode_data_fun_register(slow_first_decode), 0);
    // About 80 KiB written in blocks of about 4 KiB without a pause, more than the
    // library's buffer holds while the application is busy with the first barcode.
    std::vector<bytes> blocks(1);
    for (int i = 0; i < count; ++i) {
        const std::string text = barcode_text(i);
        bytes payload(1 + text.size(), 3);
        std::copy(text.begin(), text.end(), payload.begin() + 1);
        const bytes frame = virtual_scanner::build_frame(6, payload);
        if (blocks.back().size() + frame.size() > 4096) blocks.emplace_back();
        blocks.back().insert(blocks.back().end(), frame.begin(), frame.end());
    }
    for (const auto& block : blocks) scanner().send_raw(block);
    ASSERT_TRUE(log().wait_decodes(count, 60s)) << log().decodes().size() << " of " << count;
    ASSERT_TRUE(scanner().wait_frames(count, 30s));  // one ACK each
    std::this_thread::sleep_for(100ms);
    const auto decodes = log().decodes();
    ASSERT_EQ(decodes.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(decodes[static_cast<size_t>(i)].data, barcode_text(i) + '\0') << i;
    }
    EXPECT_EQ(link().dropped_bytes(), 0u);
    EXPECT_EQ(scanner().frames().size(), static_cast<size_t>(count));
}

TEST_F(uart_line, hang_up_is_reported_once_and_releases_the_port) {
    const std::string slave = link().slave_path();
    ASSERT_EQ(descriptors_to(slave), 1);
    link().hang_up();
    ASSERT_TRUE(log().wait_states(2, 5s));
    // Commands and sends fail at once, for want of a line rather than an answer.
    errno = 0;
    EXPECT_EQ(zq_scanner_decode_start(), -1);
    EXPECT_EQ(errno, ENODEV);
    errno = 0;
    EXPECT_EQ(zq_scanner_get_trigger_mode(), -1);
    EXPECT_EQ(errno, ENODEV);
    uint8_t byte = 0;
    EXPECT_EQ(hal_uart_send(&byte, 1), -1);
    EXPECT_EQ(descriptors_to(slave), 0);  // the dead descriptor is not kept
    // The reader waits idle for the port to come back.
    const long before = thread_cpu_ms("zq_uart_rcv");
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(1s);
    EXPECT_LT(thread_cpu_ms("zq_uart_rcv") - before, 500);
    EXPECT_EQ(log().states(), (std::vector<uint8_t>{1, 0}));
}

// A command that waits for its answer when the line goes fails then, not at its time-out.
TEST_F(uart_line, a_command_waiting_when_the_line_is_lost_fails_at_once) {
    scanner().set_get_mode(zq::vs::get_mode::silent);
    std::atomic<int32_t> result{0};
    std::atomic<int> error{0};
    std::thread command([&] {
        result = zq_scanner_get_trigger_mode();
        error = errno;
    });
    ASSERT_TRUE(scanner().wait_frames(1, 5s));  // the GET is on the line
    link().hang_up();
    command.join();
    EXPECT_EQ(result.load(), -1);
    EXPECT_EQ(error.load(), ENODEV);  // not ETIMEDOUT
}

TEST_F(uart_line, close_while_the_line_is_lost_ends_the_watch) {
    link().hang_up();
    ASSERT_TRUE(log().wait_states(2, 5s));
    EXPECT_EQ(zq_scanner_uart_close(), 0);
    EXPECT_TRUE(wait_for([] { return thread_cpu_ms("zq_uart_rcv") < 0; }, 2s));
    EXPECT_EQ(log().states(), (std::vector<uint8_t>{1, 0, 0}));
    // A new port opens as usual afterwards.
    zq::vs::pty_link other;
    ASSERT_EQ(zq_scanner_uart_open(uart_param(other.slave_path())), 0);
    EXPECT_EQ(zq_scanner_decode_start(), 0);
}

TEST_F(uart_line, close_from_inside_the_lost_line_callback_ends_the_reader) {
    std::atomic<bool> closed{false};
    log().set_state_action([&](uint8_t state) {
        if (state == 0 && !closed.exchange(true)) zq_scanner_uart_close();
    });
    link().hang_up();
    ASSERT_TRUE(log().wait_states(3, 5s));
    EXPECT_TRUE(wait_for([] { return thread_cpu_ms("zq_uart_rcv") < 0; }, 2s));
    EXPECT_EQ(log().states(), (std::vector<uint8_t>{1, 0, 0}));
    log().set_state_action(nullptr);  // `closed` ends with this test
}

TEST_F(uart_line, failed_open_leaves_the_open_port_working) {
    const std::string slave = link().slave_path();
    for (const auto& c : zq::test::refused_records()) {
        SCOPED_TRACE(c.name);
        zq_uart_param_t p = uart_param(slave);
        c.change(p);
        EXPECT_EQ(zq_scanner_uart_open(p), -1);
        EXPECT_EQ(descriptors_to(slave), 1);
        EXPECT_EQ(zq_scanner_decode_start(), 0);
        scanner().send_decode(3, "K");
        EXPECT_TRUE(log().wait_decodes(1));
        log().clear();
    }
    EXPECT_TRUE(log().states().empty());
}

struct uart_xon_xoff : zq::test::uart_session {
    uart_xon_xoff() { open_on_start_ = false; }
};

TEST_F(uart_xon_xoff, frame_held_back_past_its_deadline_is_reported_and_discarded) {
    zq_uart_param_t p = uart_param(link().slave_path());
    p.uiFlowCtrl = 2;
    ASSERT_EQ(zq_scanner_uart_open(p), 0);
    bytes frame = k_decode_start;
    // The scanner holds the line: nothing may leave the port.
    scanner().send_raw({k_xoff});
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(hal_uart_send(frame.data(), static_cast<uint32_t>(frame.size())), -1);
    // Released again, the next frame arrives whole and nothing of the abandoned one.
    scanner().send_raw({k_xon});
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(hal_uart_send(frame.data(), static_cast<uint32_t>(frame.size())), 0);
    ASSERT_TRUE(scanner().wait_frames(1, 5s));
    std::this_thread::sleep_for(100ms);
    bytes raw;
    for (const auto& [at, b] : scanner().raw_log()) raw.push_back(b);
    EXPECT_EQ(raw, frame);
}

}  // namespace
