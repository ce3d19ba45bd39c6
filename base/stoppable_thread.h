// SPDX-License-Identifier: MIT
// The way a library thread that polls descriptors is stopped: a named thread that is asked to stop
// (an atomic flag with release ordering), woken through an eventfd that is always in its poll set,
// then joined.
//
//   zq::stoppable_thread reader;
//   reader.start("zq_reader", [&](const zq::stoppable_thread& self) {
//       while (!self.stop_requested()) {
//           pollfd fds[] = {{port, POLLIN, 0}, {self.wake_fd(), POLLIN, 0}};
//           poll(fds, 2, -1);
//           ...
//       }
//   });
//   reader.stop_and_join();
//
// start() and stop_and_join() are called by the thread's owner (or by the thread itself,
// to end on its own), not from several threads at once.
//
// A stoppable_thread destroyed on its own thread (its owner was released there, e.g. a
// callback that closed its own scanner) cannot join itself: it hands the thread to
// finished_threads, which joins it at the next start() of any stoppable_thread of the
// library, or when the library is unloaded. No thread is ever detached.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/unique_fd.h"

namespace zq {

// Threads that ended with their own stoppable_thread, waiting to be joined (see above).
// Never destroyed: a thread may hand itself over while the process exits.
class finished_threads {
  public:
    static finished_threads& instance() {
        static finished_threads* const threads = new finished_threads;
        return *threads;
    }
    // On the thread itself, once its body has returned.
    void add(std::thread thread) {
        std::lock_guard lock(lock_);
        try {
            threads_.push_back(std::move(thread));
        } catch (...) {
            // No memory to keep it: it must not terminate the process as a joinable
            // std::thread would; it is ending, so letting it go loses nothing but its join.
            thread.detach();
        }
    }
    // Joins every thread handed over so far, but the caller's own. No lock of the caller
    // may be one that an ending thread takes (they only release their owners).
    void join_all() {
        std::vector<std::thread> ending;
        {
            std::lock_guard lock(lock_);
            ending.swap(threads_);
        }
        for (std::thread& t : ending) {
            if (t.get_id() == std::this_thread::get_id()) {
                add(std::move(t));  // not joinable from here: left for the next caller
            } else {
                t.join();
            }
        }
    }

  private:
    finished_threads() = default;
    std::mutex lock_;
    std::vector<std::thread> threads_;
};

// Joins what is left when the library is unloaded (or the process exits).
struct finished_threads_joiner {
    finished_threads_joiner() { finished_threads::instance(); }
    ~finished_threads_joiner() { finished_threads::instance().join_all(); }
};
inline finished_threads_joiner g_finished_threads_joiner;

class stoppable_thread {
  public:
    stoppable_thread() = default;
    stoppable_thread(const stoppable_thread&) = delete;
    stoppable_thread& operator=(const stoppable_thread&) = delete;
    ~stoppable_thread() {
        stop_and_join();
        // Destroyed by its own thread: it is ending, and is joined later.
        if (thread_.joinable()) finished_threads::instance().add(std::move(thread_));
    }

    // Starts `body(*this)` on a new thread named `name` (at most 15 characters). Throws
    // std::system_error when the eventfd or the thread cannot be made; nothing runs then.
    template <typename Body>
    void start(const char* name, Body&& body) {
        stop_and_join();
        finished_threads::instance().join_all();
        unique_fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!wake.valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
        {
            std::lock_guard lock(wake_lock_);
            wake_ = std::move(wake);
        }
        stop_.store(false, std::memory_order_release);
        // The thread starts its body only once thread_ is assigned, so the body may call
        // stop_and_join() on itself.
        std::unique_lock started(start_lock_);
        thread_ = std::thread([this, name, body = std::forward<Body>(body)]() mutable {
            { std::lock_guard wait_for_start(start_lock_); }
            pthread_setname_np(pthread_self(), name);
            body(static_cast<const stoppable_thread&>(*this));
        });
    }

    bool running() const { return thread_.joinable(); }
    std::thread::native_handle_type native_handle() { return thread_.native_handle(); }
    bool stop_requested() const { return stop_.load(std::memory_order_acquire); }
    // Readable from the moment a stop was requested (or a wake()); poll it with the
    // thread's own work.
    int wake_fd() const { return wake_.get(); }
    // On the thread itself, once a poll found wake_fd() readable: clears the wake.
    void drain_wake() const {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t r = ::read(wake_fd(), &count, sizeof count);
    }
    // On the thread itself: sleeps `ms` milliseconds (-1: until woken), or less when woken
    // first. False when the thread is to stop.
    bool pause(int ms) const {
        pollfd p{wake_fd(), POLLIN, 0};
        if (::poll(&p, 1, ms) > 0) drain_wake();
        return !stop_requested();
    }
    // True when called on the thread itself.
    bool on_own_thread() const { return thread_.get_id() == std::this_thread::get_id(); }

    // Makes wake_fd() readable without asking the thread to stop: the thread looks again at
    // what it waits for (and reads wake_fd() to clear it). Any thread, any time: a no-op
    // while no thread runs.
    void wake() {
        std::lock_guard lock(wake_lock_);
        if (wake_.valid()) {
            const uint64_t one = 1;
            const ssize_t r = ::write(wake_.get(), &one, sizeof one);
            (void)r;  // a full counter is still readable, which is all the wake needs
        }
    }
    // Asks the thread to stop and wakes it, without waiting.
    void request_stop() {
        stop_.store(true, std::memory_order_release);
        wake();
    }
    // Asks the thread to stop, wakes it and joins it. Called from the thread itself, it
    // only asks: the thread ends when its body returns, and it is joined by the next
    // start() or stop_and_join() from another thread, or by the destructor.
    void stop_and_join() {
        if (!thread_.joinable()) return;
        request_stop();
        if (on_own_thread()) return;
        thread_.join();
        std::lock_guard lock(wake_lock_);
        wake_.reset();
    }

  private:
    std::atomic<bool> stop_{false};
    std::mutex wake_lock_;  // wake_ against a wake() from another thread
    unique_fd wake_;
    std::mutex start_lock_;
    std::thread thread_;
};

}  // namespace zq
