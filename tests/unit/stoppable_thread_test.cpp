// SPDX-License-Identifier: MIT
// The library threads' stop idiom: a thread that sleeps in poll() ends when asked, also
// when it asks itself, can be started again, and can be woken without being stopped.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>

#include <gtest/gtest.h>

#include "base/stoppable_thread.h"

namespace {

using namespace std::chrono_literals;

// Sleeps in poll() on the wake descriptor alone, with no time limit, until asked to stop.
void sleep_until_stopped(const zq::stoppable_thread& self) {
    while (!self.stop_requested()) {
        pollfd fd{self.wake_fd(), POLLIN, 0};
        poll(&fd, 1, -1);
    }
}

TEST(stoppable_thread, a_sleeping_thread_ends_when_asked_and_starts_again) {
    zq::stoppable_thread t;
    for (int round = 1; round <= 3; ++round) {
        std::promise<void> sleeping;
        t.start("zq_test", [&](const zq::stoppable_thread& self) {
            sleeping.set_value();
            sleep_until_stopped(self);
        });
        EXPECT_TRUE(t.running());
        ASSERT_EQ(sleeping.get_future().wait_for(10s), std::future_status::ready);
        auto stopped = std::async(std::launch::async, [&] { t.stop_and_join(); });
        ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
        EXPECT_FALSE(t.running());
    }
}

TEST(stoppable_thread, a_thread_that_stops_itself_is_joined_later) {
    zq::stoppable_thread t;
    std::promise<void> asked;
    t.start("zq_test", [&](const zq::stoppable_thread& self) {
        const_cast<zq::stoppable_thread&>(self).stop_and_join();  // returns at once
        EXPECT_TRUE(self.stop_requested());
        asked.set_value();
    });
    ASSERT_EQ(asked.get_future().wait_for(10s), std::future_status::ready);
    t.stop_and_join();
    EXPECT_FALSE(t.running());
}

TEST(stoppable_thread, a_wake_lets_the_thread_look_again_without_stopping_it) {
    zq::stoppable_thread t;
    std::promise<bool> woken;
    std::promise<bool> own_thread;
    t.start("zq_test", [&](const zq::stoppable_thread& self) {
        own_thread.set_value(self.on_own_thread());
        pollfd fd{self.wake_fd(), POLLIN, 0};
        poll(&fd, 1, -1);
        uint64_t count = 0;
        EXPECT_EQ(read(self.wake_fd(), &count, sizeof count), static_cast<ssize_t>(sizeof count));
        woken.set_value(self.stop_requested());
        sleep_until_stopped(self);
    });
    auto on_own = own_thread.get_future();
    ASSERT_EQ(on_own.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(on_own.get());
    EXPECT_FALSE(t.on_own_thread());
    t.wake();
    auto stop_seen = woken.get_future();
    ASSERT_EQ(stop_seen.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(stop_seen.get());
    EXPECT_TRUE(t.running());
    t.stop_and_join();
    EXPECT_FALSE(t.running());
}

}  // namespace
