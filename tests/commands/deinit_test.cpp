// SPDX-License-Identifier: MIT
// What deinit promises to the application, in both libraries: no callback of the library
// runs once deinit has returned, every barcode the scanner got an ACK for has reached the
// decode callback, and the last connection state the application heard is 0.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "command_lists.h"

namespace {

using namespace std::chrono_literals;
using zq::test::commands;
namespace cmd = zq::test::cmd;

// ACK frames the scanner has received since its log was last cleared.
size_t acks_received(const zq::vs::virtual_scanner& s) {
    size_t n = 0;
    for (const auto& f : s.frames()) n += f.type == cmd::ack ? 1 : 0;
    return n;
}

// A decode callback that holds the callback thread until it is let go.
struct slow_callback {
    std::promise<void> entered_promise;
    std::shared_future<void> entered = entered_promise.get_future().share();
    std::atomic<bool> first{true};
    std::atomic<bool> returned{false};
    std::chrono::milliseconds hold;

    explicit slow_callback(std::chrono::milliseconds h) : hold(h) {}
    void operator()() {
        if (!first.exchange(false)) return;
        entered_promise.set_value();
        std::this_thread::sleep_for(hold);
        returned = true;
    }
};

TEST_F(commands, deinit_returns_only_once_a_running_decode_callback_has_returned) {
    slow_callback slow(300ms);
    log().set_decode_action([&](const zq::test::decode_event&) { slow(); });
    scanner().send_decode(3, "SLOW");
    ASSERT_EQ(slow.entered.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(zq_scanner_deinit(), 0);
    EXPECT_TRUE(slow.returned.load());  // the application may free its state now
    log().set_decode_action(nullptr);
    EXPECT_EQ(log().decodes().size(), 1u);
}

// The scanner sends two barcodes while the first one's callback is slow, then the
// application shuts the library down: whatever the scanner got an ACK for was delivered.
TEST_F(commands, every_acknowledged_barcode_reaches_the_callback_across_deinit) {
    slow_callback slow(300ms);
    log().set_decode_action([&](const zq::test::decode_event&) { slow(); });
    scanner().send_decode(3, "FIRST");
    ASSERT_EQ(slow.entered.wait_for(10s), std::future_status::ready);
    scanner().send_decode(3, "SECOND");
    std::this_thread::sleep_for(100ms);  // the second one is read while the first is held
    ASSERT_EQ(zq_scanner_deinit(), 0);
    log().set_decode_action(nullptr);
    const size_t delivered = log().decodes().size();
    EXPECT_GE(delivered, 1u);
    // Let any ACK still on its way reach the scanner before counting.
    scanner().wait_frames(delivered + 1, 300ms);
    EXPECT_EQ(acks_received(scanner()), delivered);
}

TEST_F(commands, deinit_leaves_the_last_state_report_at_0) {
    ASSERT_FALSE(log().states().empty());
    ASSERT_EQ(log().states().back(), 1);
    ASSERT_EQ(zq_scanner_deinit(), 0);
    const auto states = log().states();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), 0);
    for (size_t i = 1; i < states.size(); ++i) EXPECT_NE(states[i], states[i - 1]) << i;
}

}  // namespace

namespace {

// A callback makes a lifecycle call while another thread's deinit waits for that very
// callback: the call gives up instead of waiting for ever, and deinit completes.
TEST_F(commands, a_lifecycle_call_from_a_callback_that_deinit_waits_for_does_not_hang) {
    const std::pair<const char*, int32_t (*)()> calls[] = {
        {"init", zq_scanner_init},
        {"deinit", zq_scanner_deinit},
    };
    const std::pair<int32_t, int> expected[] = {{-1, ECANCELED}, {0, 0}};
    for (size_t i = 0; i < std::size(calls); ++i) {
        SCOPED_TRACE(calls[i].first);
        if (i != 0) {
            ASSERT_TRUE(rig_->restart());
        }
        std::promise<void> entered;
        std::atomic<bool> first{true};
        std::atomic<int32_t> result{1};
        std::atomic<int> error{0};
        const auto call = calls[i].second;
        log().set_decode_action([&](const zq::test::decode_event&) {
            if (!first.exchange(false)) return;
            entered.set_value();
            std::this_thread::sleep_for(200ms);  // deinit is waiting by now
            errno = 0;
            result = call();
            error = errno;
        });
        const size_t decodes = log().decodes().size();
        scanner().send_decode(3, "CALL");
        ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
        auto deinit = std::async(std::launch::async, [] { return zq_scanner_deinit(); });
        ASSERT_EQ(deinit.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(deinit.get(), 0);
        EXPECT_EQ(result.load(), expected[i].first);
        if (expected[i].first < 0) {
            EXPECT_EQ(error.load(), expected[i].second);
        }
        EXPECT_EQ(log().decodes().size(), decodes + 1);
        log().set_decode_action(nullptr);
        EXPECT_EQ(zq_scanner_decode_start(), -1);  // down, as deinit left it
    }
}

}  // namespace
