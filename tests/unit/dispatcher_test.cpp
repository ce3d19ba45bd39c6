// SPDX-License-Identifier: MIT
// The epoll dispatcher on its own: descriptors watched, changed and removed (by other
// handlers and by themselves), refused and hung up; timers in due order, cancelled, added
// from timers and waking fd(); work posted from other threads; the owner's `around` function
// and lock. Pipes stand in for the devices.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/dispatcher.h"

namespace {

using namespace std::chrono_literals;
using clock_type = zq::dispatcher::clock;
constexpr auto k_deadline = 10s;
constexpr int k_deadline_ms = 10'000;

struct pipe_pair {
    int r = -1;
    int w = -1;
    pipe_pair() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            r = fds[0];
            w = fds[1];
        }
    }
    ~pipe_pair() {
        if (r >= 0) close(r);
        close_writer();
    }
    pipe_pair(const pipe_pair&) = delete;
    pipe_pair& operator=(const pipe_pair&) = delete;
    void put() const { ASSERT_EQ(write(w, "x", 1), 1); }
    bool take() const {
        char c;
        return read(r, &c, 1) == 1;
    }
    void close_writer() {
        if (w >= 0) close(w);
        w = -1;
    }
};

// Whether `fd` polls readable within `timeout_ms`.
bool readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN) != 0;
}

// Waits until thread `tid` of this process sleeps in epoll_wait: the first field of its
// syscall file is the number of the call it is blocked in (arm64 has only epoll_pwait).
bool blocked_in_epoll_wait(pid_t tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    const auto until = std::chrono::steady_clock::now() + k_deadline;
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream in(path);
        long nr = -1;
        if (in >> nr) {
#ifdef SYS_epoll_wait
            if (nr == SYS_epoll_wait) return true;
#endif
            if (nr == SYS_epoll_pwait) return true;
#ifdef SYS_epoll_pwait2
            if (nr == SYS_epoll_pwait2) return true;
#endif
        }
        std::this_thread::yield();
    }
    return false;
}

class dispatcher : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(d.init(), 0); }

    // Rounds of run_once until `done` holds or the deadline passes; the handlers' count.
    template <typename Pred>
    int run_until(Pred done,
                  const std::function<void(const zq::dispatcher::task&)>& around = nullptr) {
        int ran = 0;
        const auto until = std::chrono::steady_clock::now() + k_deadline;
        while (!done() && std::chrono::steady_clock::now() < until) {
            const int n = d.run_once(100, around);
            EXPECT_GE(n, 0) << strerror(errno);
            if (n > 0) ran += n;
        }
        return ran;
    }

    zq::dispatcher d;
};

TEST_F(dispatcher, idle_round_runs_nothing_and_wake_ends_a_blocking_round) {
    EXPECT_EQ(d.watched(), 0u);
    EXPECT_EQ(d.timers(), 0u);
    EXPECT_EQ(d.next_due(), clock_type::time_point::max());
    EXPECT_FALSE(readable(d.fd(), 0));
    EXPECT_EQ(d.run_once(0), 0);
    EXPECT_EQ(d.run_once(0, [](const zq::dispatcher::task& t) { t(); }), 0);

    d.wake();
    ASSERT_TRUE(readable(d.fd(), 0));
    EXPECT_EQ(d.run_once(-1), 0);
    EXPECT_FALSE(readable(d.fd(), 0)) << "the wake-up was consumed";
}

TEST_F(dispatcher, readable_pipe_runs_its_handler_and_fd_polls_readable_first) {
    pipe_pair p;
    std::vector<uint32_t> events;
    const uint64_t id = d.watch(p.r, EPOLLIN, [&](uint32_t e) {
        p.take();
        events.push_back(e);
    });
    ASSERT_GT(id, 0u);
    EXPECT_EQ(d.watched(), 1u);
    EXPECT_FALSE(readable(d.fd(), 0));

    p.put();
    ASSERT_TRUE(readable(d.fd(), k_deadline_ms));
    EXPECT_EQ(d.run_once(0), 1);
    EXPECT_EQ(events, std::vector<uint32_t>{EPOLLIN});

    // The byte is read: nothing more to do.
    EXPECT_FALSE(readable(d.fd(), 0));
    EXPECT_EQ(d.run_once(0), 0);
    EXPECT_EQ(events.size(), 1u);
}

TEST_F(dispatcher, modify_to_nothing_stops_calls_and_back_to_epollin_resumes) {
    pipe_pair p;
    int calls = 0;
    // Leaves the byte in the pipe: the entry stays ready for as long as it waits for input.
    const uint64_t id = d.watch(p.r, EPOLLIN, [&](uint32_t) { ++calls; });
    ASSERT_GT(id, 0u);
    p.put();
    ASSERT_EQ(d.run_once(k_deadline_ms), 1);
    ASSERT_EQ(calls, 1);

    ASSERT_TRUE(d.modify(id, 0));
    EXPECT_FALSE(readable(d.fd(), 0));
    EXPECT_EQ(d.run_once(0), 0);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(d.modify(id, 0)) << "no change is no failure";

    ASSERT_TRUE(d.modify(id, EPOLLIN));
    EXPECT_TRUE(readable(d.fd(), k_deadline_ms));
    EXPECT_EQ(d.run_once(0), 1);
    EXPECT_EQ(calls, 2);

    EXPECT_FALSE(d.modify(id + 100, EPOLLIN));
    EXPECT_FALSE(d.unwatch(id + 100));
}

TEST_F(dispatcher, entry_unwatched_by_another_handler_of_the_same_round_is_not_called) {
    pipe_pair a;
    pipe_pair b;
    // Each handler removes the other: whichever runs first leaves the second uncalled.
    uint64_t ids[2] = {0, 0};
    int calls[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        ids[i] = d.watch(i == 0 ? a.r : b.r, EPOLLIN, [&, i](uint32_t) {
            ++calls[i];
            d.unwatch(ids[1 - i]);
        });
        ASSERT_GT(ids[i], 0u);
    }
    a.put();
    b.put();
    ASSERT_TRUE(readable(d.fd(), k_deadline_ms));

    EXPECT_EQ(d.run_once(0), 1) << "the removed entry's handler did not run";
    EXPECT_EQ(calls[0] + calls[1], 1);
    EXPECT_EQ(d.watched(), 1u);

    // The survivor is still served; the removed one never again (both pipes stay readable).
    const int survivor = calls[0] == 1 ? 0 : 1;
    EXPECT_EQ(d.run_once(0), 1);
    EXPECT_EQ(calls[survivor], 2);
    EXPECT_EQ(calls[1 - survivor], 0);
}

TEST_F(dispatcher, handler_unwatches_itself) {
    pipe_pair p;
    uint64_t id = 0;
    std::vector<std::string> seen;
    // A capture on the heap, used after the entry (and the handler it holds) is gone.
    const std::string name(64, 'h');
    id = d.watch(p.r, EPOLLIN, [&, name](uint32_t) {
        EXPECT_TRUE(d.unwatch(id));
        seen.push_back(name);
    });
    ASSERT_GT(id, 0u);
    p.put();
    ASSERT_EQ(d.run_once(k_deadline_ms), 1);
    EXPECT_EQ(seen, std::vector<std::string>{name});
    EXPECT_EQ(d.watched(), 0u);
    EXPECT_FALSE(d.unwatch(id));

    // The pipe is still readable and still open, but no longer watched.
    EXPECT_TRUE(readable(p.r, 0));
    EXPECT_FALSE(readable(d.fd(), 0));
    EXPECT_EQ(d.run_once(0), 0);
    EXPECT_EQ(seen.size(), 1u);

    // The descriptor can be watched again.
    int again = 0;
    ASSERT_GT(d.watch(p.r, EPOLLIN, [&](uint32_t) { ++again; }), 0u);
    EXPECT_EQ(d.run_once(k_deadline_ms), 1);
    EXPECT_EQ(again, 1);
}

TEST_F(dispatcher, watch_refusals_leave_nothing_watched) {
    pipe_pair p;
    ASSERT_GT(d.watch(p.r, EPOLLIN, [](uint32_t) {}), 0u);
    // A regular file has no readiness of its own: epoll refuses it.
    const int file = memfd_create("zq_dispatcher_test", MFD_CLOEXEC);
    ASSERT_GE(file, 0);
    const struct {
        const char* what;
        int fd;
        bool with_handler;
        int error;
    } cases[] = {
        {"negative descriptor", -1, true, EINVAL},
        {"no handler", p.w, false, EINVAL},
        {"descriptor watched already", p.r, true, EEXIST},
        {"regular file", file, true, EPERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        zq::dispatcher::io_handler handler;
        if (c.with_handler) handler = [](uint32_t) { ADD_FAILURE() << "refused entry called"; };
        EXPECT_EQ(d.watch(c.fd, EPOLLIN, handler), 0u);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(d.watched(), 1u);
    }
    // The file refused left no trace: it is refused again for the same reason, not EEXIST.
    errno = 0;
    EXPECT_EQ(d.watch(file, EPOLLIN, [](uint32_t) {}), 0u);
    EXPECT_EQ(errno, EPERM);
    close(file);
}

TEST_F(dispatcher, hang_up_is_reported_whatever_the_entry_waits_for) {
    for (const uint32_t waits_for : {uint32_t{EPOLLIN}, uint32_t{0}}) {
        SCOPED_TRACE(waits_for);
        pipe_pair p;
        std::vector<uint32_t> events;
        const uint64_t id = d.watch(p.r, waits_for, [&](uint32_t e) { events.push_back(e); });
        ASSERT_GT(id, 0u);
        EXPECT_EQ(d.run_once(0), 0);
        p.close_writer();
        ASSERT_EQ(d.run_once(k_deadline_ms), 1);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_NE(events[0] & EPOLLHUP, 0u) << std::hex << events[0];
        EXPECT_TRUE(d.unwatch(id));
    }
}

TEST_F(dispatcher, round_runs_posted_work_then_ready_descriptors_then_due_timers) {
    pipe_pair p;
    std::vector<std::string> order;
    ASSERT_GT(d.watch(p.r, EPOLLIN,
                      [&](uint32_t) {
                          p.take();
                          order.push_back("io");
                      }),
              0u);
    p.put();
    ASSERT_GT(d.add_timer(clock_type::now(), [&] { order.push_back("timer"); }), 0u);
    ASSERT_TRUE(d.post([&] {
        order.push_back("posted");
        // Posted by posted work: runs in the next round.
        d.post([&] { order.push_back("posted later"); });
    }));
    EXPECT_FALSE(d.post(nullptr));
    ASSERT_TRUE(readable(d.fd(), k_deadline_ms));

    EXPECT_EQ(d.run_once(0), 3);
    EXPECT_EQ(order, (std::vector<std::string>{"posted", "io", "timer"}));
    ASSERT_TRUE(readable(d.fd(), 0)) << "the later work woke the dispatcher";
    EXPECT_EQ(d.run_once(0), 1);
    EXPECT_EQ(order.back(), "posted later");
}

TEST_F(dispatcher, timers_run_in_due_order_and_those_due_together_in_the_order_added) {
    const auto base = clock_type::now() + 20ms;
    const std::chrono::milliseconds offsets[] = {40ms, 10ms, 30ms, 10ms, 20ms, 10ms};
    const std::vector<int> expected = {1, 3, 5, 4, 2, 0};
    std::vector<int> order;
    for (int i = 0; i < 6; ++i) {
        const auto due = base + offsets[i];
        ASSERT_GT(d.add_timer(due,
                              [&, i, due] {
                                  EXPECT_GE(clock_type::now(), due) << "timer " << i << " early";
                                  order.push_back(i);
                              }),
                  0u);
    }
    EXPECT_EQ(d.timers(), 6u);
    EXPECT_EQ(d.next_due(), base + 10ms);
    EXPECT_EQ(d.add_timer(base, nullptr), 0u);

    EXPECT_EQ(run_until([&] { return order.size() == expected.size(); }), 6);
    EXPECT_EQ(order, expected);
    EXPECT_EQ(d.timers(), 0u);
    EXPECT_EQ(d.next_due(), clock_type::time_point::max());
}

TEST_F(dispatcher, cancelled_timer_never_runs_and_one_that_ran_cannot_be_cancelled) {
    bool cancelled_ran = false;
    bool later_ran = false;
    const auto now = clock_type::now();
    const uint64_t cancelled = d.add_timer(now + 20ms, [&] { cancelled_ran = true; });
    const uint64_t later = d.add_timer(now + 60ms, [&] { later_ran = true; });
    ASSERT_GT(cancelled, 0u);
    ASSERT_GT(later, 0u);
    EXPECT_NE(cancelled, later);

    EXPECT_TRUE(d.cancel_timer(cancelled));
    EXPECT_FALSE(d.cancel_timer(cancelled)) << "cancelled already";
    EXPECT_EQ(d.timers(), 1u);
    EXPECT_EQ(d.next_due(), now + 60ms);

    EXPECT_EQ(run_until([&] { return later_ran; }), 1);
    EXPECT_TRUE(later_ran);
    EXPECT_FALSE(cancelled_ran);
    EXPECT_FALSE(d.cancel_timer(later)) << "it ran";
    EXPECT_FALSE(d.cancel_timer(later + 100));
}

TEST_F(dispatcher, timer_added_by_a_timer_due_now_runs_in_a_later_round) {
    int first = 0;
    int second = 0;
    ASSERT_GT(d.add_timer(clock_type::now(),
                          [&] {
                              ++first;
                              ASSERT_GT(d.add_timer(clock_type::now(), [&] { ++second; }), 0u);
                          }),
              0u);
    EXPECT_EQ(d.run_once(k_deadline_ms), 1);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(d.timers(), 1u);

    // The timerfd is armed for the new one: fd() says so without waiting for it.
    ASSERT_TRUE(readable(d.fd(), k_deadline_ms));
    EXPECT_EQ(d.run_once(0), 1);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    EXPECT_FALSE(readable(d.fd(), 0));
}

TEST_F(dispatcher, fd_polls_readable_once_a_timer_is_due) {
    // A timer far away: fd() is not readable and the timer does not run.
    bool far_ran = false;
    const uint64_t far = d.add_timer(clock_type::now() + 1h, [&] { far_ran = true; });
    ASSERT_GT(far, 0u);
    EXPECT_FALSE(readable(d.fd(), 0));
    EXPECT_EQ(d.run_once(0), 0);
    EXPECT_FALSE(far_ran);
    ASSERT_TRUE(d.cancel_timer(far));

    // A timer soon: an application polling fd() wakes once it is due, not before.
    bool soon_ran = false;
    const auto due = clock_type::now() + 50ms;
    ASSERT_GT(d.add_timer(due, [&] { soon_ran = true; }), 0u);
    ASSERT_TRUE(readable(d.fd(), k_deadline_ms));
    EXPECT_GE(clock_type::now(), due);
    EXPECT_EQ(d.run_once(0), 1);
    EXPECT_TRUE(soon_ran);
    EXPECT_FALSE(readable(d.fd(), 0));
}

TEST_F(dispatcher, work_posted_from_another_thread_wakes_a_blocked_round_in_order) {
    constexpr int k_posts = 200;
    std::atomic<pid_t> runner_tid{0};
    std::atomic<bool> stop{false};
    std::vector<int> order;  // the runner's
    std::promise<void> all_ran;
    std::thread runner([&] {
        runner_tid.store(static_cast<pid_t>(gettid()));
        while (!stop.load()) {
            if (d.run_once(-1) < 0) ADD_FAILURE() << strerror(errno);
        }
    });
    while (runner_tid.load() == 0) std::this_thread::yield();
    const bool blocked = blocked_in_epoll_wait(runner_tid.load());
    EXPECT_TRUE(blocked) << "the runner never waited";

    for (int i = 0; i < k_posts; ++i) {
        EXPECT_TRUE(d.post([&, i] {
            order.push_back(i);
            if (i == k_posts - 1) {
                stop.store(true);
                all_ran.set_value();
            }
        }));
    }
    const bool ran = all_ran.get_future().wait_for(k_deadline) == std::future_status::ready;
    stop.store(true);
    d.wake();
    runner.join();
    ASSERT_TRUE(ran);
    std::vector<int> expected(k_posts);
    for (int i = 0; i < k_posts; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
}

// interrupt() reaches every thread that waits in the loop at once (one wake() reaches one of
// them), and keeps returning rounds until clear_interrupt().
TEST_F(dispatcher, interrupt_returns_every_waiting_round_until_cleared) {
    constexpr int k_waiters = 3;
    std::mutex owner;
    const auto around = [&](const zq::dispatcher::task& t) {
        std::lock_guard lock(owner);
        t();
    };
    std::atomic<int> returned{0};
    std::vector<pid_t> tids(k_waiters, 0);
    std::atomic<int> started{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < k_waiters; ++i) {
        waiters.emplace_back([&, i] {
            tids[static_cast<size_t>(i)] = static_cast<pid_t>(gettid());
            ++started;
            if (d.run_once(-1, around) < 0) ADD_FAILURE() << strerror(errno);
            ++returned;
        });
    }
    while (started.load() < k_waiters) std::this_thread::yield();
    for (pid_t tid : tids) EXPECT_TRUE(blocked_in_epoll_wait(tid));
    EXPECT_EQ(returned.load(), 0);
    d.interrupt();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(returned.load(), k_waiters);
    // Still readable: a later round returns at once, until cleared.
    pollfd p{d.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 1);
    EXPECT_EQ(d.run_once(5000, around), 0);
    d.clear_interrupt();
    p.revents = 0;
    EXPECT_EQ(::poll(&p, 1, 0), 0);
}

// The owner's lock, taken in `around`, serialises the dispatcher with a thread that posts
// work and (holding that lock) adds timers and feeds a watched pipe.
TEST_F(dispatcher, around_wraps_every_handler_under_the_owners_lock) {
    constexpr int k_posts = 100;
    constexpr int k_timers = 20;
    std::mutex owner;
    int depth = 0;  // owner
    int arounds = 0;
    int handlers = 0;
    int outside = 0;
    std::vector<int> posted;
    int timers_ran = 0;
    int bytes = 0;
    const auto in_handler = [&] {
        ++handlers;
        if (depth != 1) ++outside;
    };
    const auto around = [&](const zq::dispatcher::task& t) {
        std::lock_guard lock(owner);
        ++arounds;
        ++depth;
        t();
        --depth;
    };

    pipe_pair p;
    ASSERT_GT(d.watch(p.r, EPOLLIN,
                      [&](uint32_t) {
                          in_handler();
                          while (p.take()) ++bytes;
                      }),
              0u);

    std::thread poster([&] {
        for (int i = 0; i < k_posts; ++i) {
            ASSERT_TRUE(d.post([&, i] {
                in_handler();
                posted.push_back(i);
            }));
            if (i % (k_posts / k_timers) == 0) {
                std::lock_guard lock(owner);
                ASSERT_GT(d.add_timer(clock_type::now(),
                                      [&] {
                                          in_handler();
                                          ++timers_ran;
                                      }),
                          0u);
                p.put();
            }
        }
    });
    const int ran = run_until(
        [&] {
            std::lock_guard lock(owner);
            return static_cast<int>(posted.size()) == k_posts && timers_ran == k_timers &&
                   bytes == k_timers;
        },
        around);
    poster.join();

    std::lock_guard lock(owner);
    EXPECT_EQ(static_cast<int>(posted.size()), k_posts);
    EXPECT_EQ(timers_ran, k_timers);
    EXPECT_EQ(bytes, k_timers);
    EXPECT_EQ(ran, handlers) << "run_once counts the handlers it ran";
    EXPECT_EQ(outside, 0) << "every handler ran inside around";
    EXPECT_GE(arounds, handlers);
    std::vector<int> expected(k_posts);
    for (int i = 0; i < k_posts; ++i) expected[i] = i;
    EXPECT_EQ(posted, expected);
}

}  // namespace
