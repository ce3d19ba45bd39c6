// SPDX-License-Identifier: MIT
// The poll-based event loop on its own: entries served, removed, held, timed out, muted on
// hang-up; the loop stopped from a handler and woken. Pipes stand in for the devices.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/event_loop.h"

namespace {

using namespace std::chrono_literals;
// Upper bound for waiting on another thread. The waits end as soon as their condition holds, so
// the full time is spent only when a test fails.
constexpr auto k_deadline = 10s;

// Owns both ends of a pipe; -1 marks an end that is not open.
struct pipe_pair {
    int r = -1;
    int w = -1;
    pipe_pair() {
        int fds[2];
        // Non-blocking matters for take(): handlers also call it on a time-out, when the pipe is
        // empty, and a blocking read would hang the loop's thread. If pipe2 fails, both ends stay
        // -1, which loop.add() refuses.
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            r = fds[0];
            w = fds[1];
        }
    }
    ~pipe_pair() {
        if (r >= 0) close(r);
        close_writer();
    }
    // A copy would close the same descriptors a second time.
    pipe_pair(const pipe_pair&) = delete;
    pipe_pair& operator=(const pipe_pair&) = delete;
    void put() const { ASSERT_EQ(write(w, "x", 1), 1); }
    // False both for an empty pipe and for one whose writer is closed, where read returns 0.
    bool take() const {
        char c;
        return read(r, &c, 1) == 1;
    }
    // Resetting to -1 lets the destructor call this again without closing a number that has since
    // been reused. Closing the only writer is what makes the read end report POLLHUP.
    void close_writer() {
        if (w >= 0) close(w);
        w = -1;
    }
};

// The calls one entry's handler received.
struct calls {
    // Guards `revents`, which the loop's thread fills while the test's thread reads it.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<short> revents;

    // The inner scope releases the lock before notifying, so a woken waiter does not run straight
    // into a held mutex.
    void note(short r) {
        {
            std::lock_guard lock(mu);
            revents.push_back(r);
        }
        cv.notify_all();
    }
    // Waits for at least n calls in total, counting those noted before the wait began. Returns
    // false if the deadline passes first.
    bool wait(size_t n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, k_deadline, [&] { return revents.size() >= n; });
    }
    size_t count() {
        std::lock_guard lock(mu);
        return revents.size();
    }
    // Returns a copy, since the loop may append while the caller is looking at the list.
    std::vector<short> list() {
        std::lock_guard lock(mu);
        return revents;
    }
};

// A loop and what its handlers use, destroyed in that order (the loop first).
class loop_test : public ::testing::Test {
  protected:
    // Ends the loop's thread while the pipes and call lists its handlers refer to still exist.
    void TearDown() override { loop.stop(); }
    // A deque keeps references to its elements valid as it grows, so handlers may hold on to them.
    // A vector would have to move its elements, which these types do not allow.
    pipe_pair& new_pipe() { return pipes_.emplace_back(); }
    calls& new_calls() { return calls_.emplace_back(); }
    // An entry that reads one byte per call and notes the call.
    int64_t add_reader(pipe_pair& p, calls& c) {
        // The byte is read before the call is noted, so once wait() returns the pipe has been
        // drained. On a time-out `r` is 0 and the read finds nothing.
        return loop.add(p.r, POLLIN, [&p, &c](short r) {
            p.take();
            c.note(r);
        });
    }
    // A pass of the loop after everything before it: an entry served once more.
    void another_pass(pipe_pair& p, calls& c) {
        // Counted before the byte is written: the handler may run at once, and a count taken
        // afterwards would wait for a call that never comes. With 2 calls so far, it waits for the
        // third.
        const size_t before = c.count();
        p.put();
        ASSERT_TRUE(c.wait(before + 1));
    }

    std::deque<pipe_pair> pipes_;
    std::deque<calls> calls_;

  public:
    zq::event_loop loop;
};

TEST_F(loop_test, readable_descriptor_calls_its_handler_on_the_loop_thread) {
    pipe_pair& p = new_pipe();
    calls& c = new_calls();
    std::atomic<bool> on_loop{false};
    ASSERT_EQ(loop.start("zq_test"), 0);
    EXPECT_TRUE(loop.running());
    EXPECT_FALSE(loop.on_loop_thread());
    const int64_t id = loop.add(p.r, POLLIN, [&](short r) {
        p.take();
        // Stored before note(), so the value is in place when wait() returns on the test's thread.
        on_loop.store(loop.on_loop_thread());
        c.note(r);
    });
    ASSERT_GT(id, 0);
    p.put();
    ASSERT_TRUE(c.wait(1));
    EXPECT_EQ(c.list(), std::vector<short>{POLLIN});
    EXPECT_TRUE(on_loop.load());
}

TEST_F(loop_test, entries_added_before_start_are_polled_once_it_runs) {
    pipe_pair& p = new_pipe();
    calls& c = new_calls();
    ASSERT_GT(add_reader(p, c), 0);
    // Written before the loop has a thread; the byte stays in the pipe until the first poll finds
    // it.
    p.put();
    ASSERT_EQ(loop.start("zq_test"), 0);
    EXPECT_TRUE(c.wait(1));
}

TEST_F(loop_test, bad_descriptors_and_empty_handlers_are_refused) {
    pipe_pair& p = new_pipe();
    errno = 0;
    EXPECT_EQ(loop.add(-1, POLLIN, [](short) {}), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(loop.add(p.r, POLLIN, nullptr), -1);
    // One descriptor may be added many times over. That the whole table can still be filled shows
    // that the two refusals above used up no entry.
    for (int i = 0; i < zq::event_loop::k_max_entries; ++i) {
        ASSERT_GT(loop.add(p.r, 0, [](short) {}), 0) << i;
    }
    errno = 0;
    EXPECT_EQ(loop.add(p.r, 0, [](short) {}), -1);
    EXPECT_EQ(errno, ENOSPC);
    // Ids that belong to no entry are answered with false.
    EXPECT_FALSE(loop.remove(0));
    EXPECT_FALSE(loop.set_events(12345, POLLIN));
    EXPECT_FALSE(loop.set_timeout(12345, 5));
}

// Where the entry is removed: each way, its handler is not called again.
enum class removal { before_data, by_its_handler, while_its_handler_runs };

class loop_removal : public loop_test, public ::testing::WithParamInterface<removal> {};

TEST_P(loop_removal, removed_entry_is_never_called_again) {
    pipe_pair& gone = new_pipe();
    pipe_pair& kept = new_pipe();
    calls& cg = new_calls();
    calls& ck = new_calls();
    // The handshake for while_its_handler_runs: `entered` tells the test that the handler is
    // running, and `release` lets the handler go on.
    std::promise<void> entered;
    std::promise<void> release;
    auto release_future = release.get_future().share();
    std::atomic<bool> returned{false};
    // Atomic because the test's thread writes it and the handler reads it. Data are written only
    // after the assignment, so the handler sees the real id.
    std::atomic<int64_t> id{0};
    ASSERT_EQ(loop.start("zq_test"), 0);
    id = loop.add(gone.r, POLLIN, [&](short r) {
        gone.take();
        cg.note(r);
        if (GetParam() == removal::by_its_handler) {
            // Called from the handler, remove() must not wait for that handler to return, or it
            // would wait for itself.
            EXPECT_TRUE(loop.remove(id.load()));
        } else if (GetParam() == removal::while_its_handler_runs && cg.count() == 1) {
            // Only on the first call, since setting a promise twice throws.
            entered.set_value();
            release_future.wait();
            std::this_thread::sleep_for(20ms);  // still running while remove() waits
            returned.store(true);
        }
    });
    ASSERT_GT(id.load(), 0);
    ASSERT_GT(add_reader(kept, ck), 0);

    switch (GetParam()) {
        case removal::before_data:
            ASSERT_TRUE(loop.remove(id.load()));
            break;
        case removal::by_its_handler:
            gone.put();
            ASSERT_TRUE(cg.wait(1));
            break;
        case removal::while_its_handler_runs: {
            gone.put();
            ASSERT_EQ(entered.get_future().wait_for(k_deadline), std::future_status::ready);
            // remove() waits for the running handler, which waits for `release`. It needs a thread
            // of its own so that this one stays free to release the handler.
            auto removing = std::async(std::launch::async, [&] {
                const bool removed = loop.remove(id.load());
                // The handler has returned before remove() does.
                return removed && returned.load();
            });
            release.set_value();
            ASSERT_EQ(removing.wait_for(k_deadline), std::future_status::ready);
            EXPECT_TRUE(removing.get());
            break;
        }
    }
    // Either 0 or 1, depending on the case. In by_its_handler the count may be read before the
    // handler reaches remove(), but the entry cannot be served again until that handler returns.
    const size_t called = cg.count();
    gone.put();
    gone.put();
    // The bytes just written keep the removed descriptor readable, so an entry still being polled
    // would be called during these passes.
    for (int i = 0; i < 3; ++i) another_pass(kept, ck);
    EXPECT_EQ(cg.count(), called);
    EXPECT_FALSE(loop.remove(id.load()));
}

INSTANTIATE_TEST_SUITE_P(cases, loop_removal,
                         ::testing::Values(removal::before_data, removal::by_its_handler,
                                           removal::while_its_handler_runs),
                         [](const auto& info) {
                             // The names become part of the test names, where only letters, digits
                             // and underscores are allowed.
                             switch (info.param) {
                                 case removal::before_data:
                                     return "before_data";
                                 case removal::by_its_handler:
                                     return "by_its_handler";
                                 case removal::while_its_handler_runs:
                                     return "while_its_handler_runs";
                             }
                             return "unknown";
                         });

TEST_F(loop_test, held_entry_is_not_polled_until_its_events_are_set_again) {
    pipe_pair& held = new_pipe();
    pipe_pair& other = new_pipe();
    calls& ch = new_calls();
    calls& co = new_calls();
    ASSERT_EQ(loop.start("zq_test"), 0);
    const int64_t id = add_reader(held, ch);
    ASSERT_GT(add_reader(other, co), 0);
    // Held before the byte is written, so no call can slip in between.
    ASSERT_TRUE(loop.set_events(id, 0));
    held.put();
    for (int i = 0; i < 3; ++i) another_pass(other, co);
    EXPECT_EQ(ch.count(), 0u);
    // The byte written during the hold is still in the pipe, so it is reported as soon as the
    // entry is polled for input again.
    ASSERT_TRUE(loop.set_events(id, POLLIN));
    EXPECT_TRUE(ch.wait(1));
}

TEST_F(loop_test, time_out_calls_with_no_events_and_is_rearmed) {
    pipe_pair& p = new_pipe();
    calls& c = new_calls();
    ASSERT_EQ(loop.start("zq_test"), 0);
    const int64_t id = add_reader(p, c);
    ASSERT_TRUE(loop.set_timeout(id, 5));
    // Three calls from a single set_timeout() show that the time-out re-arms itself.
    ASSERT_TRUE(c.wait(3));
    ASSERT_TRUE(loop.set_timeout(id, -1));
    const size_t timed_out = c.count();
    for (short r : c.list()) EXPECT_EQ(r, 0);
    // Without a time-out only data call it.
    p.put();
    ASSERT_TRUE(c.wait(timed_out + 1));
    EXPECT_EQ(c.list().back(), POLLIN);
}

TEST_F(loop_test, time_out_set_by_the_handler_itself_is_kept) {
    pipe_pair& p = new_pipe();
    calls& c = new_calls();
    std::atomic<int64_t> id{0};
    // Data set 5 ms without touching the counter. The time-outs then see 3, 2 and 1, and the last
    // one switches the limit off: one data call and three time-outs make the 4 calls awaited
    // below. The next data call is the fifth, and its time-out the sixth.
    std::atomic<int> left{3};
    ASSERT_EQ(loop.start("zq_test"), 0);
    id = loop.add(p.r, POLLIN, [&](short r) {
        p.take();
        c.note(r);
        // Like a reader with a partial frame: a time limit after data, none once it ran out.
        loop.set_timeout(id.load(), r != 0 || left.fetch_sub(1) > 1 ? 5 : -1);
    });
    p.put();
    ASSERT_TRUE(c.wait(4));
    another_pass(p, c);  // the data re-arm it
    ASSERT_TRUE(c.wait(6));
    const std::vector<short> got = c.list();
    EXPECT_EQ(got[0], POLLIN);
    EXPECT_EQ(got[1], 0);
    EXPECT_EQ(got[2], 0);
    EXPECT_EQ(got[3], 0);
}

TEST_F(loop_test, hung_up_entry_left_in_place_is_called_once_then_muted) {
    pipe_pair& dead = new_pipe();
    pipe_pair& live = new_pipe();
    calls& cd = new_calls();
    calls& cl = new_calls();
    ASSERT_EQ(loop.start("zq_test"), 0);
    // Neither reads nor removes: a careless handler.
    ASSERT_GT(loop.add(dead.r, POLLIN, [&](short r) { cd.note(r); }), 0);
    ASSERT_GT(add_reader(live, cl), 0);
    dead.close_writer();  // POLLHUP from now on
    ASSERT_TRUE(cd.wait(1));
    // poll reports POLLHUP whatever events are asked for and for as long as it lasts, so an entry
    // that was not muted would be called again on these passes.
    for (int i = 0; i < 3; ++i) another_pass(live, cl);
    EXPECT_EQ(cd.count(), 1u);
    EXPECT_NE(cd.list()[0] & POLLHUP, 0);
}

TEST_F(loop_test, stop_from_a_handler_ends_the_loop_and_it_starts_again) {
    pipe_pair& p = new_pipe();
    calls& c = new_calls();
    ASSERT_EQ(loop.start("zq_test"), 0);
    ASSERT_GT(loop.add(p.r, POLLIN,
                       [&](short r) {
                           p.take();
                           loop.stop();  // only asks: the thread cannot join itself
                           c.note(r);
                       }),
              0);
    p.put();
    ASSERT_TRUE(c.wait(1));
    const auto until = std::chrono::steady_clock::now() + k_deadline;
    // The handler's stop() returns before the thread has ended, so running() can stay true for a
    // moment.
    while (loop.running() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(loop.running());
    p.put();  // not served while stopped
    ASSERT_EQ(loop.start("zq_test"), 0);
    // The entry outlives the stop: without a new add() it receives the byte written in between,
    // and its handler asks the loop to stop once more.
    EXPECT_TRUE(c.wait(2));
    loop.stop();
    EXPECT_FALSE(loop.running());
}

TEST_F(loop_test, wake_neither_calls_handlers_nor_stops_the_loop) {
    pipe_pair& held = new_pipe();
    pipe_pair& idle = new_pipe();
    calls& ch = new_calls();
    calls& ci = new_calls();
    loop.wake();  // before start: nothing to wake
    ASSERT_EQ(loop.start("zq_test"), 0);
    const int64_t id = add_reader(held, ch);
    // Held while its pipe is readable, so a wake-up that called handlers regardless of their
    // events would show in `ch`.
    ASSERT_TRUE(loop.set_events(id, 0));
    held.put();
    ASSERT_GT(add_reader(idle, ci), 0);
    std::vector<std::thread> wakers;
    for (int t = 0; t < 4; ++t) {
        wakers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) loop.wake();
        });
    }
    for (auto& w : wakers) w.join();
    EXPECT_TRUE(loop.running());
    // Proves that the loop still serves after 800 wake-ups from four threads. A count of exactly 1
    // means that none of them called the idle handler.
    another_pass(idle, ci);
    EXPECT_EQ(ci.count(), 1u);
    EXPECT_EQ(ch.count(), 0u);
}

}  // namespace
