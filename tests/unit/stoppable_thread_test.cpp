// The library threads' stop idiom: a thread that sleeps in poll() ends when asked, also
// when it asks itself, and can be started again.
#include <poll.h>

#include <atomic>
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "base/stoppable_thread.h"

namespace {

using namespace std::chrono_literals;

// Sleeps in poll() on the wake descriptor alone, with no time limit.
void sleep_until_stopped(const zq::stoppable_thread& self, std::atomic<int>& wakes) {
    while (!self.stop_requested()) {
        pollfd fd{self.wake_fd(), POLLIN, 0};
        if (poll(&fd, 1, -1) > 0) ++wakes;
    }
}

TEST(stoppable_thread, a_sleeping_thread_ends_when_asked_and_starts_again) {
    zq::stoppable_thread t;
    std::atomic<int> wakes{0};
    for (int round = 1; round <= 3; ++round) {
        t.start("zq_test",
                [&](const zq::stoppable_thread& self) { sleep_until_stopped(self, wakes); });
        EXPECT_TRUE(t.running());
        auto stopped = std::async(std::launch::async, [&] { t.stop_and_join(); });
        ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
        EXPECT_FALSE(t.running());
        EXPECT_EQ(wakes.load(), round);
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

}  // namespace
