// SPDX-License-Identifier: MIT
// An event dispatcher with one descriptor: an epoll set that holds every watched
// descriptor, an eventfd for work posted from other threads and a timerfd armed for the
// earliest timer. Whoever runs it (a library thread, or the application's own main loop
// through fd()) calls run_once(); it never starts a thread of its own.
//
//   zq::dispatcher d;
//   if (d.init() != 0) ...;
//   const uint64_t w = d.watch(fd, EPOLLIN, [&](uint32_t events) { ... });
//   const uint64_t t = d.add_timer(clock::now() + 50ms, [&] { ... });
//   d.post([&] { ... });           // from any thread
//   while (running) d.run_once(-1);
//
// Threads: watch, modify, unwatch, add_timer and cancel_timer are called by the thread
// that runs the dispatcher, or by another thread that holds the owner's lock while no
// run_once() is inside a handler (the owner serialises them: the library's context holds
// its lock around run_once's handlers); post(), wake() and interrupt() may be called by
// any thread at any time. Several threads may wait in run_once() at once when `around`
// holds the owner's lock: the kernel hands each ready descriptor to one of them, and the
// handlers still run one at a time. Handlers run inside run_once(), one at a time, and may call
// every member function (a handler may unwatch itself or another entry: an entry removed is never
// called again, even if it was ready in the same round).
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/unique_fd.h"

namespace zq {

class dispatcher {
  public:
    using clock = std::chrono::steady_clock;
    using io_handler = std::function<void(uint32_t events)>;
    using task = std::function<void()>;

    dispatcher() = default;
    dispatcher(const dispatcher&) = delete;
    dispatcher& operator=(const dispatcher&) = delete;
    ~dispatcher() = default;

    // Makes the epoll set, the eventfd and the timerfd. 0, or the system's error number.
    int init();
    // The descriptor to poll for POLLIN: readable whenever run_once(0) has work to do (a
    // watched descriptor is ready, a timer is due, or work was posted).
    int fd() const { return epoll_.get(); }

    // Watches `fd` for `events` (EPOLLIN, EPOLLOUT; EPOLLHUP and EPOLLERR are always
    // reported). The entry's id (> 0), or 0 with errno set (EEXIST for a descriptor
    // already watched, ENOMEM, or epoll_ctl's own error).
    uint64_t watch(int fd, uint32_t events, io_handler handler);
    // Changes what the entry waits for (0: nothing until changed again). False when there
    // is no such entry or epoll_ctl refuses.
    bool modify(uint64_t id, uint32_t events);
    // Stops watching; the handler is never called again. The descriptor stays open (it is
    // its owner's). False when there is no such entry.
    bool unwatch(uint64_t id);

    // Calls `handler` once, at `due` or soon after. The timer's id (> 0), or 0 without
    // memory.
    uint64_t add_timer(clock::time_point due, task handler);
    // The timer is never called (and the descriptor does not wake for it). False when it
    // has run or was cancelled already.
    bool cancel_timer(uint64_t id);

    // Runs `work` on the dispatcher's thread at its next round, in the order posted. Any
    // thread. False without memory.
    bool post(task work);
    // Makes the next run_once() return at once (any thread; one waiting thread).
    void wake();
    // Makes every run_once(), of every thread, now and later, return at once, until
    // clear_interrupt(). Any thread.
    void interrupt();
    void clear_interrupt();

    // Waits up to `timeout_ms` (-1: until something happens, 0: not at all) and runs what
    // is ready: posted work first, then ready descriptors, then due timers. `around` is
    // called around each handler (the owner takes its lock there): it gets the handler to
    // run. Returns the number of handlers run, or -1 with errno set when epoll_wait fails
    // (EINTR is not a failure: 0).
    int run_once(int timeout_ms, const std::function<void(const task&)>& around = nullptr);

    // The next timer's due time, or max() when none is set.
    clock::time_point next_due() const;
    // Entries watched and timers pending, for the owner's accounting.
    size_t watched() const { return entries_.size(); }
    size_t timers() const { return timers_.size(); }

  private:
    struct entry {
        int fd;
        uint32_t events;
        io_handler handler;
    };

    void arm_timerfd();
    void drain_posted(std::vector<task>& out);

    unique_fd epoll_;
    unique_fd wake_;   // eventfd
    unique_fd timer_;  // timerfd, CLOCK_MONOTONIC, armed for the earliest timer
    unique_fd stop_;   // eventfd, left readable by interrupt()

    std::unordered_map<uint64_t, entry> entries_;
    std::unordered_map<int, uint64_t> by_fd_;
    uint64_t next_id_ = 1;

    // Timers by due time, then id (ids grow, so timers due at once run in order added).
    std::map<std::pair<clock::time_point, uint64_t>, task> timers_;
    std::unordered_map<uint64_t, clock::time_point> timer_due_;
    clock::time_point armed_ = clock::time_point::max();

    std::mutex posted_lock_;
    std::vector<task> posted_;  // posted_lock_
};

}  // namespace zq
