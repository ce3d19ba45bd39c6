// SPDX-License-Identifier: MIT
// libzq_hidpos: lifecycle calls from the library's own callbacks and against callbacks
// that are still running.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "callback_log.h"
#include "hid_rig.h"
#include "stderr_capture.h"
#include "zq_hidpos.h"

namespace zq::test {
namespace {

using namespace std::chrono_literals;

class hidpos_lifecycle : public hidpos_session {};

TEST_F(hidpos_lifecycle, deinit_from_the_unplug_callback_then_init_adopts_the_scanner_again) {
    std::atomic<int32_t> result{1};
    log().set_state_action([&](uint8_t state) {
        if (state == 0) result = zq_scanner_deinit();
    });
    ASSERT_EQ(zq_scanner_init(), 0);
    plug(2);
    ASSERT_TRUE(log().wait_states(1));
    ASSERT_TRUE(sync_hotplug());
    ASSERT_TRUE(zq::vh::unplug(2));
    ASSERT_TRUE(log().wait_states(2));
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(zq::vh::monitor_count(), 0);  // the library is down
    session_->release_links();
    log().set_state_action(nullptr);

    ASSERT_EQ(zq_scanner_init(), 0);
    plug(2);
    ASSERT_TRUE(log().wait_states(3));
    EXPECT_EQ(log().states(), (std::vector<uint8_t>{1, 0, 1}));
    EXPECT_EQ(zq_scanner_decode_start(), 0);
}

// init and deinit report on their caller's thread; a lifecycle call from such a report
// is refused and leaves the library as the outer call leaves it.
TEST_F(hidpos_lifecycle, lifecycle_calls_from_a_report_of_a_lifecycle_call_are_refused) {
    plug(0, false);
    std::atomic<int32_t> inner{1};
    std::atomic<int> error{0};
    log().set_state_action([&](uint8_t state) {
        inner = state == 1 ? zq_scanner_deinit() : zq_scanner_init();
        error = errno;
    });
    ASSERT_EQ(zq_scanner_init(), 0);
    EXPECT_EQ(inner.load(), -1);
    EXPECT_EQ(error.load(), EDEADLK);
    EXPECT_EQ(zq_scanner_decode_start(), 0);  // up, as init left it

    inner = 1;
    ASSERT_EQ(zq_scanner_deinit(), 0);
    EXPECT_EQ(inner.load(), -1);
    EXPECT_EQ(zq::vh::monitor_count(), 0);  // down, as deinit left it
    EXPECT_EQ(zq_scanner_decode_start(), -1);
    EXPECT_EQ(log().states(), (std::vector<uint8_t>{1, 0}));
}

// A connection report is running on the callback thread when another thread calls
// deinit: deinit returns once the report has returned, and the library comes up again.
TEST_F(hidpos_lifecycle, deinit_waits_for_a_running_connection_report) {
    std::promise<void> in_callback;
    std::atomic<bool> entered{false}, returned{false};
    log().set_state_action([&](uint8_t state) {
        if (state != 1 || entered.exchange(true)) return;
        in_callback.set_value();
        std::this_thread::sleep_for(300ms);
        returned = true;
    });
    ASSERT_EQ(zq_scanner_init(), 0);
    plug(3);
    ASSERT_EQ(in_callback.get_future().wait_for(10s), std::future_status::ready);
    ASSERT_EQ(zq_scanner_deinit(), 0);
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(log().states(), (std::vector<uint8_t>{1, 0}));
    log().set_state_action(nullptr);
    ASSERT_EQ(zq_scanner_init(), 0);
    ASSERT_TRUE(log().wait_states(3));
    EXPECT_EQ(zq_scanner_decode_start(), 0);
}

// The scanner is unplugged while a barcode's callback holds the callback thread, and the
// application shuts the library down before the unplug was delivered: it still hears 0.
TEST_F(hidpos_lifecycle, an_unplug_still_queued_at_deinit_is_heard) {
    std::promise<void> in_callback;
    std::atomic<bool> first{true};
    log().set_decode_action([&](const decode_event&) {
        if (!first.exchange(false)) return;
        in_callback.set_value();
        std::this_thread::sleep_for(300ms);
    });
    ASSERT_EQ(zq_scanner_init(), 0);
    auto& link = plug(3);
    ASSERT_TRUE(log().wait_states(1));
    link.scanner().send_decode(3, "HELD");
    ASSERT_EQ(in_callback.get_future().wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(zq::vh::unplug(3));
    ASSERT_TRUE(sync_hotplug());  // the 0 is queued behind the barcode
    ASSERT_EQ(zq_scanner_deinit(), 0);
    log().set_decode_action(nullptr);
    EXPECT_EQ(log().states(), (std::vector<uint8_t>{1, 0}));
}

// With ZQ_DEBUG=1 the log says why a node was passed over and what was adopted.
TEST_F(hidpos_lifecycle, the_debug_log_says_why_a_node_is_not_adopted) {
    session_->plug(0, false, 0x1234, 0x5678);  // another device
    plug(1, false);
    setenv("ZQ_DEBUG", "1", 1);
    const std::string text = stderr_of([] { ASSERT_EQ(zq_scanner_init(), 0); });
    unsetenv("ZQ_DEBUG");
    EXPECT_NE(text.find("/dev/hidraw0 is 1234:5678, not the scanner (9901:0305)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("adopted /dev/hidraw1"), std::string::npos) << text;
}

}  // namespace
}  // namespace zq::test
