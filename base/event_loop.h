// SPDX-License-Identifier: MIT
// A poll-based event loop: one thread (a zq::stoppable_thread) polls the descriptors
// registered with it, plus its wake eventfd, and calls each entry's handler on that thread.
//
//   zq::event_loop loop;
//   const int64_t id = loop.add(fd, POLLIN, [&](short revents) { ... });
//   loop.start("zq_reader");
//   ...
//   loop.remove(id);  // the handler is not running and is never called again
//   loop.stop();
//
// An entry is called with the poll's revents when its descriptor is ready, or with 0 once
// its time-out (set_timeout) has passed without events on it. An entry whose descriptor
// reports POLLHUP, POLLERR or POLLNVAL and that its handler leaves in place is muted: it
// is not polled again (the thread would only spin on it), until it is removed.
//
// Locks: one mutex guards the entries and is never held while a handler runs, so handlers
// may add, remove and change entries, and stop the loop. Another serialises start and stop
// from threads other than the loop's own; the loop thread never takes it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/stoppable_thread.h"
#include "base/watch_loop.h"

namespace zq {

class event_loop final : public watch_loop {
  public:
    using handler = watch_loop::handler;
    static constexpr int k_max_entries = 64;

    event_loop() = default;
    event_loop(const event_loop&) = delete;
    event_loop& operator=(const event_loop&) = delete;
    // Stops and joins the thread (it must not be destroyed by a handler of its own).
    ~event_loop();

    // Starts the thread named `name` (at most 15 characters) that polls the entries added
    // so far and later. 0 when it runs (already running: only woken), or the system's error
    // number when the thread or its eventfd cannot be made (nothing runs then). A thread
    // that was stopped from one of its handlers, or that ended because poll failed, is
    // joined first. From a handler: only wakes the loop.
    int start(const char* name);
    // Stops the thread and joins it. From a handler it only asks: the thread ends once the
    // handler returns, and is joined by the next start() or stop(), or the destructor.
    // Entries stay registered.
    void stop();
    // The thread runs and has not been asked to stop.
    bool running() const;

    // Registers `fd` for `events` (0: held, see set_events). The entry's id (> 0), or -1
    // with errno EINVAL for a negative fd or an empty handler, ENOSPC when k_max_entries
    // are registered, ENOMEM. Any thread, any time; a running loop polls it at once.
    int64_t add(int fd, short events, handler h) override;
    // Unregisters entry `id`. Once it has returned, the handler is not running (unless
    // this is the loop thread) and is never called again. False when there is no such
    // entry.
    bool remove(int64_t id) override;
    // Changes what the entry is polled for; 0 holds it (not polled, e.g. while its reader
    // has no room) until events are set again. False when there is no such entry.
    bool set_events(int64_t id, short events) override;
    // The handler is called with revents 0 once `ms` passes without events on the entry,
    // and every `ms` after that while none come; -1 for none. Counted from this call, and
    // again from each call of the handler. False when there is no such entry.
    bool set_timeout(int64_t id, int ms) override;
    // Makes the thread look at its entries again. Any thread, any time.
    void wake();
    bool on_loop_thread() const;
    // The thread's handle, valid while it runs.
    pthread_t native_handle();

  private:
    using clock = std::chrono::steady_clock;
    struct entry {
        int64_t id;
        int fd;
        short events;
        bool muted;
        int timeout_ms;                 // -1: none
        clock::time_point due;          // when timeout_ms >= 0
        std::shared_ptr<handler> call;  // shared with a call in progress
    };
    struct ready {
        int64_t id;
        short revents;
    };

    void run(const stoppable_thread& self);
    // Under lock_: the poll set (entries not muted nor held) and the poll's time-out in ms.
    int build_poll_set_locked(std::vector<pollfd>& fds, std::vector<int64_t>& ids);
    entry* find_locked(int64_t id);
    void dispatch(const ready& r);

    std::mutex lock_;  // entries_, next_id_, running_id_
    std::condition_variable done_;
    std::vector<entry> entries_;
    int64_t next_id_ = 1;
    int64_t running_id_ = 0;  // the entry whose handler runs now, 0 when none

    std::mutex thread_lock_;  // start and stop from outside the loop thread
    stoppable_thread thread_;
    std::atomic<bool> started_{false};  // thread_ was started and not joined since
    std::atomic<std::thread::id> loop_thread_{};
    std::atomic<bool> exited_{false};  // the thread ended on its own (poll failed)
};

}  // namespace zq
