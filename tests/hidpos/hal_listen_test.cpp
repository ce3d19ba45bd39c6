// SPDX-License-Identifier: MIT
// The descriptor listener on its own: table operations, re-arming, readers, stopping.
// Pipes stand in for the watched devices.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "hal/hid/hal_listen_internal.h"
#include "include/zq_hal_hid.h"

namespace {

using namespace std::chrono_literals;
// Upper bound for each wait on the listener's thread. The waits end as soon as their condition
// holds, so a passing run does not use it up; only a failing one takes this long.
constexpr auto k_deadline = 10s;

// Owns both ends of one pipe; -1 marks an end that is not open. When pipe2 fails both stay -1 and
// the destructor closes nothing. Copying is deleted because two copies would close the same
// descriptor numbers twice.
struct pipe_pair {
    int r = -1;
    int w = -1;
    pipe_pair() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) {
            r = fds[0];
            w = fds[1];
        }
    }
    ~pipe_pair() {
        if (r >= 0) close(r);
        if (w >= 0) close(w);
    }
    pipe_pair(const pipe_pair&) = delete;
    pipe_pair& operator=(const pipe_pair&) = delete;
    // The byte stays in the pipe until somebody reads it, so the read end remains readable across
    // any number of polls. The assertion leaves only this function; the calling test goes on.
    void put() const { ASSERT_EQ(write(w, "x", 1), 1); }
    // With its only writer gone, the read end reports a hang-up, and read returns 0 once the
    // buffered bytes are used up. Resetting `w` keeps the destructor from closing a number that
    // may belong to another descriptor by then.
    void close_writer() {
        close(w);
        w = -1;
    }
};

// What a reader saw: how often it was called. Reads one byte per call when `consume`.
struct probe {
    // Set before the probe is handed to hal_add_listen_dev, because the listener's thread reads
    // the plain fields up to `remove_on_eof` without the lock. `calls` and `bytes` are shared with
    // the test and need `mu`.
    int fd = -1;
    bool consume = true;
    bool remove_on_eof = false;
    std::mutex mu;
    std::condition_variable cv;
    int calls = 0;
    int bytes = 0;

    // Runs on the listener's thread. The read and the removal come before the count is raised, so
    // a test that sees the new count knows that both are finished. The lock is taken only for the
    // counters and not held during the call back into the listener.
    static void reader(void* param) {
        auto* p = static_cast<probe*>(param);
        int got_bytes = 0;
        if (p->consume) {
            char c;
            const ssize_t n = read(p->fd, &c, 1);
            if (n == 1) got_bytes = 1;
            if (n == 0 && p->remove_on_eof) hal_sub_listen_dev(p->fd);
        }
        {
            std::lock_guard lock(p->mu);
            ++p->calls;
            p->bytes += got_bytes;
        }
        p->cv.notify_all();
    }
    // The count is compared under the lock before sleeping, so calls made before the wait began
    // are included. The number is a total since the probe was made, not an increase. Returns false
    // when the deadline passes first.
    bool wait_calls(int n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, k_deadline, [&] { return calls >= n; });
    }
    bool wait_bytes(int n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, k_deadline, [&] { return bytes >= n; });
    }
    int call_count() {
        std::lock_guard lock(mu);
        return calls;
    }
};

// The descriptors in table order with duplicates kept, so a comparison checks order and number of
// entries at once. They come from one snapshot and therefore belong to one state of the table.
std::vector<int32_t> table_fds() {
    const auto view = zq::listen::snapshot();
    std::vector<int32_t> fds;
    for (int i = 0; i < view.count; ++i) fds.push_back(view.entries[i].fd);
    return fds;
}

// Owns everything a reader may touch, so that the listener has stopped (TearDown) before
// any of it goes away.
class listener : public ::testing::Test {
  protected:
    // gtest runs this even after a failed ASSERT has left the test body early, and before the
    // members below are destroyed.
    void TearDown() override { hal_listen_close(); }
    // A deque leaves references to its elements valid when more are appended at the end, so a test
    // may hold several pipes and probes at once. A probe could not live in a growing vector at
    // all: its mutex cannot be moved.
    pipe_pair& new_pipe() { return pipes_.emplace_back(); }
    probe& new_probe(int fd) {
        probe& p = probes_.emplace_back();
        p.fd = fd;
        return p;
    }

    std::deque<pipe_pair> pipes_;
    std::deque<probe> probes_;
    std::vector<std::shared_ptr<void>> keep_;  // other reader parameters

    // A shared_ptr<void> made from a shared_ptr<T> still destroys the object as a T, so reader
    // parameters of different types share one list. The returned reference stays valid as long as
    // the fixture does.
    template <typename T>
    T& keep(std::shared_ptr<T> p) {
        keep_.push_back(p);
        return *p;
    }
};

TEST_F(listener, first_addition_fills_entry_zero_and_is_watched_at_once) {
    ASSERT_EQ(hal_listen_init(), 0);
    pipe_pair& p = new_pipe();
    probe& pr = new_probe(-1);
    pr.fd = p.r;
    // The thread has been started with nothing to watch, so the addition below has to reach a
    // thread that is already waiting.
    ASSERT_EQ(zq::listen::snapshot().count, 0);
    ASSERT_EQ(hal_add_listen_dev(p.r, probe::reader, &pr), 0);
    const auto view = zq::listen::snapshot();
    ASSERT_EQ(view.count, 1);
    EXPECT_EQ(view.entries[0].fd, p.r);
    EXPECT_EQ(view.entries[0].fun, &probe::reader);
    EXPECT_EQ(view.entries[0].param, &pr);
    EXPECT_EQ(view.fd_max, p.r);
    // The running thread was asleep in poll without this descriptor: it must see it now.
    p.put();
    EXPECT_TRUE(pr.wait_bytes(1));
}

// No hal_listen_init here: the addition alone has to bring up the thread, otherwise the byte would
// stay unread and the wait would run into its deadline.
TEST_F(listener, addition_starts_the_thread_when_none_runs) {
    pipe_pair& p = new_pipe();
    probe& pr = new_probe(-1);
    pr.fd = p.r;
    ASSERT_EQ(hal_add_listen_dev(p.r, probe::reader, &pr), 0);
    p.put();
    EXPECT_TRUE(pr.wait_bytes(1));
}

// One valid entry is put in first, so that a refused call which still altered the table would show
// in the final comparison.
TEST_F(listener, negative_descriptors_are_refused) {
    pipe_pair& p = new_pipe();
    ASSERT_EQ(hal_add_listen_dev(p.r, nullptr, nullptr), 0);
    EXPECT_EQ(hal_add_listen_dev(-1, probe::reader, nullptr), -1);
    EXPECT_EQ(hal_sub_listen_dev(-1), -1);
    EXPECT_EQ(table_fds(), std::vector<int32_t>{p.r});
}

// Zero is a valid descriptor, but fd_max is also 0 for an empty table. The maximum alone cannot
// tell the two apart, so the list of descriptors is checked as well. Without a reader nothing
// consumes the test's standard input.
TEST_F(listener, descriptor_zero_is_accepted) {
    ASSERT_EQ(hal_add_listen_dev(0, nullptr, nullptr), 0);
    EXPECT_EQ(table_fds(), std::vector<int32_t>{0});
    EXPECT_EQ(zq::listen::snapshot().fd_max, 0);
    EXPECT_EQ(hal_sub_listen_dev(0), 0);
    EXPECT_TRUE(table_fds().empty());
}

// The table is filled with one descriptor over and over, which also shows that duplicates are
// accepted. Since all entries then hold the same number, the serials are compared: a replaced
// entry would otherwise look unchanged.
TEST_F(listener, eleventh_addition_is_refused_and_changes_nothing) {
    pipe_pair& p = new_pipe();
    for (int i = 0; i < zq::listen::k_max_entries; ++i) {
        ASSERT_EQ(hal_add_listen_dev(p.r, nullptr, nullptr), 0) << i;
    }
    const auto before = zq::listen::snapshot();
    pipe_pair& other = new_pipe();
    EXPECT_EQ(hal_add_listen_dev(other.r, probe::reader, nullptr), -1);
    const auto after = zq::listen::snapshot();
    ASSERT_EQ(after.count, zq::listen::k_max_entries);
    EXPECT_EQ(after.fd_max, before.fd_max);
    for (int i = 0; i < after.count; ++i)
        EXPECT_EQ(after.entries[i].serial, before.entries[i].serial);
}

// Removal on a table built from three descriptors a < b < c (indices 0, 1, 2).
struct removal_case {
    const char* name;
    std::vector<int> added;  // indices, in the order of addition
    int removed;             // index, or -1 for a descriptor that is not in the table
    int result;
    std::vector<int> left;  // indices, in table order
    int max;                // index of the expected maximum, -1 for 0
};

class listener_removal : public listener, public ::testing::WithParamInterface<removal_case> {};

// Pipe numbers need not come out in rising order, so they are sorted before the case's indices are
// applied; only then does index 2 mean the largest. Example "first_of_two_equal": b, a, b are
// added and b is removed. The first b goes, a, b are left, and the maximum is still b thanks to
// the second one.
TEST_P(listener_removal, keeps_order_and_maximum) {
    const removal_case& c = GetParam();
    std::array<pipe_pair, 3> pipes;
    std::array<int, 3> fds{pipes[0].r, pipes[1].r, pipes[2].r};
    std::sort(fds.begin(), fds.end());
    pipe_pair& absent = new_pipe();
    for (int i : c.added) ASSERT_EQ(hal_add_listen_dev(fds[i], nullptr, nullptr), 0);
    // For -1 the descriptor is an open one that was not added, so the refusal comes from the
    // missing entry and not from a negative number.
    EXPECT_EQ(hal_sub_listen_dev(c.removed < 0 ? absent.r : fds[c.removed]), c.result);
    std::vector<int32_t> expected;
    for (int i : c.left) expected.push_back(fds[i]);
    EXPECT_EQ(table_fds(), expected);
    // An emptied table has the maximum 0, which the cases write as -1 because index 0 stands for
    // descriptor a.
    EXPECT_EQ(zq::listen::snapshot().fd_max, c.max < 0 ? 0 : fds[c.max]);
}

INSTANTIATE_TEST_SUITE_P(cases, listener_removal,
                         ::testing::Values(removal_case{"middle", {0, 1, 2}, 1, 0, {0, 2}, 2},
                                           removal_case{"maximum", {0, 2, 1}, 2, 0, {0, 1}, 1},
                                           removal_case{"not_maximum", {2, 0, 1}, 0, 0, {2, 1}, 2},
                                           removal_case{"only_entry", {1}, 1, 0, {}, -1},
                                           removal_case{"absent", {0, 1}, -1, -1, {0, 1}, 1},
                                           removal_case{"empty_table", {}, 0, -1, {}, -1},
                                           removal_case{
                                               "first_of_two_equal", {1, 0, 1}, 1, 0, {0, 1}, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(listener, close_empties_the_table_and_later_removal_fails) {
    pipe_pair& p = new_pipe();
    ASSERT_EQ(hal_add_listen_dev(p.r, nullptr, nullptr), 0);
    EXPECT_EQ(hal_listen_close(), 0);
    const auto view = zq::listen::snapshot();
    EXPECT_EQ(view.count, 0);
    EXPECT_EQ(view.fd_max, 0);
    EXPECT_EQ(hal_sub_listen_dev(p.r), -1);
    // And the listener can be used again.
    probe& pr = new_probe(-1);
    pr.fd = p.r;
    // Works without a new hal_listen_init: the addition has to start a thread again after the
    // close.
    ASSERT_EQ(hal_add_listen_dev(p.r, probe::reader, &pr), 0);
    p.put();
    EXPECT_TRUE(pr.wait_bytes(1));
}

TEST_F(listener, removed_descriptor_is_no_longer_served) {
    pipe_pair& gone = new_pipe();
    pipe_pair& kept = new_pipe();
    probe& pg = new_probe(-1);
    probe& pk = new_probe(-1);
    pg.fd = gone.r;
    pk.fd = kept.r;
    ASSERT_EQ(hal_add_listen_dev(gone.r, probe::reader, &pg), 0);
    ASSERT_EQ(hal_add_listen_dev(kept.r, probe::reader, &pk), 0);
    ASSERT_EQ(hal_sub_listen_dev(gone.r), 0);
    // Written before `kept`, so the removed pipe is already readable in each pass that serves one
    // of the bytes below. Were it still watched, its reader would be called by then.
    gone.put();
    kept.put();
    ASSERT_TRUE(pk.wait_bytes(1));
    kept.put();  // a later pass, after the one that could have seen `gone`
    ASSERT_TRUE(pk.wait_bytes(2));
    EXPECT_EQ(pg.call_count(), 0);
}

TEST_F(listener, entry_without_reader_is_kept_and_others_are_served) {
    pipe_pair& silent = new_pipe();
    pipe_pair& served = new_pipe();
    probe& pr = new_probe(-1);
    pr.fd = served.r;
    // Added ahead of the served entry and readable from the start, so each pass meets the entry
    // without a reader first. The listener must step over it without calling a null function and
    // still reach the next one.
    silent.put();  // readable all the time
    ASSERT_EQ(hal_add_listen_dev(silent.r, nullptr, nullptr), 0);
    ASSERT_EQ(hal_add_listen_dev(served.r, probe::reader, &pr), 0);
    for (int i = 1; i <= 3; ++i) {
        served.put();
        ASSERT_TRUE(pr.wait_bytes(i));
    }
    EXPECT_EQ(table_fds(), (std::vector<int32_t>{silent.r, served.r}));
}

// One byte is written and left in the pipe, so the descriptor stays readable and the reader has to
// be called again on each pass. Three calls from a single byte show that readiness is not reported
// just once.
TEST_F(listener, reader_that_does_not_read_is_called_again) {
    pipe_pair& p = new_pipe();
    probe& pr = new_probe(-1);
    pr.fd = p.r;
    pr.consume = false;
    ASSERT_EQ(hal_add_listen_dev(p.r, probe::reader, &pr), 0);
    p.put();
    EXPECT_TRUE(pr.wait_calls(3));
    ASSERT_EQ(hal_sub_listen_dev(p.r), 0);
}

TEST_F(listener, hung_up_descriptor_left_in_table_is_called_once_then_muted) {
    pipe_pair& dead = new_pipe();
    pipe_pair& live = new_pipe();
    probe& pd = new_probe(-1);
    probe& pl = new_probe(-1);
    pd.fd = dead.r;
    pd.consume = false;  // neither reads nor removes: a careless reader
    pl.fd = live.r;
    ASSERT_EQ(hal_add_listen_dev(dead.r, probe::reader, &pd), 0);
    ASSERT_EQ(hal_add_listen_dev(live.r, probe::reader, &pl), 0);
    dead.close_writer();  // POLLHUP from now on
    ASSERT_TRUE(pd.wait_calls(1));
    // Several further passes of the thread: the dead entry must not be called again.
    for (int i = 1; i <= 3; ++i) {
        // Each byte served on the live pipe proves one more pass of the thread, made while the
        // hang-up was still pending on the other entry.
        live.put();
        ASSERT_TRUE(pl.wait_bytes(i));
    }
    EXPECT_EQ(pd.call_count(), 1);
    const auto view = zq::listen::snapshot();
    ASSERT_EQ(view.count, 2);
    EXPECT_TRUE(view.entries[0].muted);
    EXPECT_FALSE(view.entries[1].muted);
    // Removing and adding it again makes it a watched entry once more.
    ASSERT_EQ(hal_sub_listen_dev(dead.r), 0);
    // The hang-up is still there, so the new entry is called at once and then muted in its turn.
    // The call count goes from 1 to 2, which shows that muting belongs to the entry and not to the
    // descriptor number.
    ASSERT_EQ(hal_add_listen_dev(dead.r, probe::reader, &pd), 0);
    EXPECT_TRUE(pd.wait_calls(2));
    ASSERT_EQ(hal_sub_listen_dev(dead.r), 0);
}

TEST_F(listener, reader_may_remove_its_own_descriptor) {
    pipe_pair& p = new_pipe();
    probe& pr = new_probe(-1);
    pr.fd = p.r;
    pr.remove_on_eof = true;
    ASSERT_EQ(hal_add_listen_dev(p.r, probe::reader, &pr), 0);
    p.put();
    ASSERT_TRUE(pr.wait_bytes(1));
    p.close_writer();
    // The second call reads 0 bytes and removes the descriptor before it is counted, so the table
    // can be checked right after this wait.
    ASSERT_TRUE(pr.wait_calls(2));
    EXPECT_TRUE(table_fds().empty());
}

// Adds another descriptor from inside a reader, on the listener's own thread. `result` starts at
// 1, which stands for "not tried yet" since an addition gives 0 or -1; later bytes therefore do
// not add a second time.
struct adding_reader {
    int fd = -1;
    int add_fd = -1;
    probe* added = nullptr;
    std::atomic<int> result{1};
    static void reader(void* param) {
        auto* a = static_cast<adding_reader*>(param);
        char c;
        if (read(a->fd, &c, 1) == 1 && a->result.load() == 1) {
            a->result.store(hal_add_listen_dev(a->add_fd, probe::reader, a->added));
        }
    }
};

TEST_F(listener, reader_may_add_descriptor) {
    pipe_pair& first = new_pipe();
    pipe_pair& second = new_pipe();
    probe& ps = new_probe(-1);
    ps.fd = second.r;
    auto& a = keep(std::make_shared<adding_reader>());
    a.fd = first.r;
    a.add_fd = second.r;
    a.added = &ps;
    ASSERT_EQ(hal_add_listen_dev(first.r, adding_reader::reader, &a), 0);
    first.put();
    // It does not matter whether this byte arrives before or after the addition, because the pipe
    // keeps it until the new entry is served.
    second.put();
    ASSERT_TRUE(ps.wait_bytes(1));
    EXPECT_EQ(a.result.load(), 0);
}

// Counted in an atomic because the handler runs on the listener's thread, in the middle of
// whatever it does, while the test reads the value.
std::atomic<int> s_signals{0};
void count_signal(int) {
    s_signals.fetch_add(1);
}

TEST_F(listener, interrupted_poll_does_not_end_the_thread) {
    struct sigaction sa {};
    sa.sa_handler = count_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: poll fails with EINTR
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

    pipe_pair& p = new_pipe();
    probe& pr = new_probe(-1);
    pr.fd = p.r;
    ASSERT_EQ(hal_add_listen_dev(p.r, probe::reader, &pr), 0);
    p.put();
    ASSERT_TRUE(pr.wait_bytes(1));  // the thread now waits in poll again
    const int before = s_signals.load();
    // Aimed at the listener's thread and not at the process, where the signal could be delivered
    // to another thread and leave poll undisturbed.
    ASSERT_EQ(pthread_kill(thread_listen, SIGUSR1), 0);
    const auto until = std::chrono::steady_clock::now() + k_deadline;
    while (s_signals.load() == before && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_GT(s_signals.load(), before);
    // Served only if the thread went back to poll after the interruption.
    p.put();
    EXPECT_TRUE(pr.wait_bytes(2));
    sigaction(SIGUSR1, &old, nullptr);
}

// select can handle descriptors below FD_SETSIZE, 1024 with glibc; 1500 lies well above. The
// highest number a process may use is one less than its soft limit, so a limit of 1501 is the
// least that allows 1500. If the hard limit is too low the test is skipped.
TEST_F(listener, descriptors_above_the_select_limit_are_watched) {
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    constexpr int k_high = 1500;
    if (lim.rlim_cur <= k_high) {
        if (lim.rlim_max <= k_high) GTEST_SKIP() << "descriptor limit too low";
        rlimit raised = lim;
        raised.rlim_cur = k_high + 1;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    }
    pipe_pair& p = new_pipe();
    // Gives the lowest free number from 1500 upwards for the same read end, so a byte put into `p`
    // arrives at `high`.
    const int high = fcntl(p.r, F_DUPFD_CLOEXEC, k_high);
    ASSERT_GE(high, k_high);
    probe& pr = new_probe(-1);
    pr.fd = high;
    ASSERT_EQ(hal_add_listen_dev(high, probe::reader, &pr), 0);
    EXPECT_EQ(zq::listen::snapshot().fd_max, high);
    p.put();
    EXPECT_TRUE(pr.wait_bytes(1));
    ASSERT_EQ(hal_sub_listen_dev(high), 0);
    // The thread is stopped before the number is closed, so it cannot poll a descriptor that is
    // gone or used again.
    hal_listen_close();
    close(high);
    setrlimit(RLIMIT_NOFILE, &lim);
}

// Holds the listener's thread inside a reader until the test lets go. `finished` is set as the
// last step, so it tells whether the reader got to its end. `entered` can be fulfilled only once,
// so a test may send just one byte.
struct blocking_reader {
    int fd = -1;
    std::promise<void> entered;
    std::shared_future<void> release;
    std::atomic<bool> finished{false};
    static void reader(void* param) {
        auto* b = static_cast<blocking_reader*>(param);
        char c;
        if (read(b->fd, &c, 1) != 1) return;
        b->entered.set_value();
        b->release.wait();
        b->finished.store(true);
    }
};

TEST_F(listener, close_waits_for_the_running_reader) {
    pipe_pair& p = new_pipe();
    std::promise<void> release;
    auto& b = keep(std::make_shared<blocking_reader>());
    b.fd = p.r;
    b.release = release.get_future().share();
    auto entered = b.entered.get_future();
    ASSERT_EQ(hal_add_listen_dev(p.r, blocking_reader::reader, &b), 0);
    p.put();
    ASSERT_EQ(entered.wait_for(k_deadline), std::future_status::ready);
    // Closing has to wait for the reader, and the reader waits for `release`. Called directly on
    // this thread, close would block before the next line could release the reader.
    auto closing = std::async(std::launch::async, [] { return hal_listen_close(); });
    release.set_value();
    ASSERT_EQ(closing.wait_for(k_deadline), std::future_status::ready);
    EXPECT_EQ(closing.get(), 0);
    EXPECT_TRUE(b.finished.load());  // the reader had returned before close did
}

}  // namespace
