// SPDX-License-Identifier: MIT
// The event dispatcher: one epoll set, an eventfd for posted work, a timerfd for timers.
#include "base/dispatcher.h"

#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace zq {
namespace {

// Marks in epoll_event.data.u64 for the dispatcher's own two descriptors; entry ids start
// at 1 and never reach these.
constexpr uint64_t k_wake_mark = UINT64_MAX;
constexpr uint64_t k_timer_mark = UINT64_MAX - 1;
constexpr uint64_t k_stop_mark = UINT64_MAX - 2;
constexpr int k_batch = 64;

}  // namespace

int dispatcher::init() {
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_.valid()) return errno;
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_.valid()) return errno;
    timer_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!timer_.valid()) return errno;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = k_wake_mark;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev) != 0) return errno;
    ev.data.u64 = k_timer_mark;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, timer_.get(), &ev) != 0) return errno;
    stop_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop_.valid()) return errno;
    ev.data.u64 = k_stop_mark;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, stop_.get(), &ev) != 0) return errno;
    return 0;
}

uint64_t dispatcher::watch(int fd, uint32_t events, io_handler handler) {
    if (fd < 0 || !handler) {
        errno = EINVAL;
        return 0;
    }
    if (by_fd_.count(fd) != 0) {
        errno = EEXIST;
        return 0;
    }
    const uint64_t id = next_id_++;
    try {
        entries_.emplace(id, entry{fd, events, std::move(handler)});
        by_fd_.emplace(fd, id);
    } catch (const std::bad_alloc&) {
        entries_.erase(id);
        errno = ENOMEM;
        return 0;
    }
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
        const int error = errno;
        entries_.erase(id);
        by_fd_.erase(fd);
        errno = error;
        return 0;
    }
    return id;
}

bool dispatcher::modify(uint64_t id, uint32_t events) {
    const auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    if (it->second.events == events) return true;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, it->second.fd, &ev) != 0) return false;
    it->second.events = events;
    return true;
}

bool dispatcher::unwatch(uint64_t id) {
    const auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    // A descriptor closed already has left the set by itself: the error does not matter.
    (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->second.fd, nullptr);
    by_fd_.erase(it->second.fd);
    entries_.erase(it);
    return true;
}

uint64_t dispatcher::add_timer(clock::time_point due, task handler) {
    if (!handler) return 0;
    const uint64_t id = next_id_++;
    try {
        timers_.emplace(std::make_pair(due, id), std::move(handler));
        timer_due_.emplace(id, due);
    } catch (const std::bad_alloc&) {
        timers_.erase(std::make_pair(due, id));
        return 0;
    }
    if (due < armed_) arm_timerfd();
    return id;
}

bool dispatcher::cancel_timer(uint64_t id) {
    const auto it = timer_due_.find(id);
    if (it == timer_due_.end()) return false;
    const clock::time_point due = it->second;
    timers_.erase(std::make_pair(due, id));
    timer_due_.erase(it);
    // The timerfd follows the earliest timer left, so that an idle loop never wakes for a
    // timer that is gone (a command's time-out once its answer came).
    if (due == armed_) arm_timerfd();
    return true;
}

dispatcher::clock::time_point dispatcher::next_due() const {
    return timers_.empty() ? clock::time_point::max() : timers_.begin()->first.first;
}

void dispatcher::arm_timerfd() {
    const clock::time_point due = next_due();
    itimerspec spec{};
    if (due != clock::time_point::max()) {
        // steady_clock is CLOCK_MONOTONIC here; an absolute time in the past fires at once.
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch());
        const int64_t count = ns.count() > 0 ? ns.count() : 1;
        spec.it_value.tv_sec = static_cast<time_t>(count / 1'000'000'000);
        spec.it_value.tv_nsec = static_cast<long>(count % 1'000'000'000);
    }
    (void)::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &spec, nullptr);
    armed_ = due;
}

bool dispatcher::post(task work) {
    if (!work) return false;
    try {
        std::lock_guard lock(posted_lock_);
        posted_.push_back(std::move(work));
    } catch (const std::bad_alloc&) {
        return false;
    }
    wake();
    return true;
}

void dispatcher::wake() {
    const uint64_t one = 1;
    // A full counter is a wake-up already pending.
    (void)!::write(wake_.get(), &one, sizeof one);
}

void dispatcher::interrupt() {
    const uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
}

void dispatcher::clear_interrupt() {
    uint64_t count = 0;
    (void)!::read(stop_.get(), &count, sizeof count);
}

void dispatcher::drain_posted(std::vector<task>& out) {
    std::lock_guard lock(posted_lock_);
    out.swap(posted_);
}

int dispatcher::run_once(int timeout_ms, const std::function<void(const task&)>& around) {
    epoll_event events[k_batch];
    const int n = ::epoll_wait(epoll_.get(), events, k_batch, timeout_ms);
    if (n < 0) {
        if (errno == EINTR) return 0;
        return -1;
    }
    const auto run = [&](const task& t) {
        if (around) {
            around(t);
        } else {
            t();
        }
    };
    int ran = 0;
    bool timer_fired = false;
    // At most one batch: kept on the stack, so a round allocates nothing of its own.
    uint64_t ready[k_batch];
    uint32_t ready_events[k_batch];
    size_t ready_count = 0;
    for (int i = 0; i < n; ++i) {
        const uint64_t mark = events[i].data.u64;
        if (mark == k_wake_mark) {
            uint64_t count = 0;
            (void)!::read(wake_.get(), &count, sizeof count);
        } else if (mark == k_stop_mark) {
            // Left readable: every waiter returns until it is cleared.
        } else if (mark == k_timer_mark) {
            uint64_t count = 0;
            (void)!::read(timer_.get(), &count, sizeof count);
            timer_fired = true;
        } else {
            ready[ready_count] = mark;
            ready_events[ready_count] = events[i].events;
            ++ready_count;
        }
    }
    // Posted work, in order; work posted by these runs in the next round.
    std::vector<task> posted;
    drain_posted(posted);
    for (const task& t : posted) {
        run(t);
        ++ran;
    }
    for (size_t i = 0; i < ready_count; ++i) {
        const uint64_t id = ready[i];
        const uint32_t revents = ready_events[i];
        // The handler is looked up under the owner's lock: an entry removed by an earlier
        // handler of this round (or by another thread meanwhile) is not called, nor counted.
        bool called = false;
        run([&] {
            const auto it = entries_.find(id);
            if (it == entries_.end()) return;
            called = true;
            const io_handler handler = it->second.handler;  // may unwatch itself
            handler(revents);
        });
        if (called) ++ran;
    }
    // Due timers, each taken off before it runs (it may add timers of its own, which run in
    // a later round when they are due now too).
    const clock::time_point now = clock::now();
    for (;;) {
        bool found = false;
        task due;
        run([&] {
            if (timers_.empty() || timers_.begin()->first.first > now) return;
            auto first = timers_.begin();
            timer_due_.erase(first->first.second);
            due = std::move(first->second);
            timers_.erase(first);
            found = true;
            due();
        });
        if (!found) break;
        ++ran;
    }
    run([&] {
        if (next_due() != armed_ || timer_fired) arm_timerfd();
    });
    return ran;
}

}  // namespace zq
