// SPDX-License-Identifier: MIT
// A context: one event loop for every scanner opened on it, the lock its state is kept
// under, and the delivery of what the application is told.
//
// One lock (mu) guards the loop's entries and timers, every scanner of the context and
// every handle's delivery queue. The loop's handlers run under it; no callback of the
// application ever does. Lock order: mu, then the global handle registry's; the HID-POS
// device threads never take mu (what they report is posted to the loop).
//
// Threaded: three threads while the context has handles ("zq_loop", "zq_callback") all
// wait in the loop; the one the kernel wakes for a descriptor delivers the callbacks of its
// round, while the others go on waiting; another is started when none would be left in the
// loop (ended once there are others again). So callbacks of different handles may run at
// once while those of one handle run one at a time, in order. Driven: no thread; dispatch() runs
// the loop and the callbacks on the caller's thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/dispatcher.h"
#include "base/zq_debug.h"
#include "include/zq_device.h"
#include "scanner/scanner.h"

namespace zq {
namespace hid {
class hid_host;
}

class context;

// What a handle is told, queued until its delivery.
struct handle_event {
    enum class kind : uint8_t { barcode, state, done } what = kind::barcode;
    uint8_t value = 0;          // the barcode's type, or the state
    std::vector<uint8_t> data;  // the barcode, followed by a 0 byte; a get's bytes
    // done: how the command ended.
    uint64_t id = 0;
    int32_t command = 0;
    int32_t result = 0;
    int32_t error = 0;
    zqd_done_cb_t done_cb = nullptr;
    void* cookie = nullptr;
};

// The delivery side of one handle (the handle itself is zqd_device, in the API's unit).
struct delivery_queue {
    std::deque<handle_event> events;  // mu
    bool queued = false;              // mu: on the context's ready list
    bool running = false;             // mu: one of its callbacks runs now
    std::thread::id runner;           // mu: where
    bool runner_closing = false;      // mu: that callback is inside a close
    bool closed = false;              // mu: nothing more is delivered
    uint8_t heard = 0;                // mu: the state the application heard last
};

class context {
  public:
    // A context of `mode` (ZQD_CONTEXT_*); null with errno set.
    static std::shared_ptr<context> make(int32_t mode);
    ~context();
    context(const context&) = delete;
    context& operator=(const context&) = delete;

    bool driven() const { return mode_ == ZQD_CONTEXT_DRIVEN; }
    int fd() const { return loop.fd(); }

    // The context's own log level and sink (zqd_context_set_log_*): its threads, and every
    // call on it or its handles, log inside a scope of it. First, so it goes last.
    debug::own_log log;
    std::mutex mu;
    dispatcher loop;  // mu, but for post() and wake()
    // The report reader and hot-plug monitor of the context's HID-POS lines (mu).
    hid::hid_host& hid();

    // ---- handles (mu) ----------------------------------------------------------------
    // A handle opens: a threaded context starts its threads with the first. 0, or -1
    // with errno set.
    int32_t handle_opened(std::unique_lock<std::mutex>& lock);
    // A handle is closed: the threads end with the last (joined later when that is
    // one of them).
    void handle_closed(std::unique_lock<std::mutex>& lock);

    // ---- delivery ----------------------------------------------------------------------
    // Queues an event for `q` (mu held); `handle` is kept alive until it is delivered.
    // The callback runs later, off the lock.
    using deliver_fn = void (*)(void* handle, handle_event& e);
    void queue(std::shared_ptr<void> handle, delivery_queue& q, handle_event e);
    // Waits until `done()` holds, dispatching meanwhile in the driven mode (mu held).
    void wait(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done);
    // Runs `deliver` on this thread as a callback of `q`: after any running one (see
    // wait_idle), with the lock released while it runs.
    void deliver_here(std::unique_lock<std::mutex>& lock, std::shared_ptr<void> handle,
                      delivery_queue& q, const std::function<void()>& deliver);
    // Takes `q` off delivery for good: its queued events are returned.
    std::deque<handle_event> close_queue(delivery_queue& q);
    // Wakes every wait (a request ended; a callback returned), mu held. Driven, a wait may
    // be inside the loop on another thread, in epoll rather than on the condition: the loop
    // is woken too, so that such a wait sees a change made off the loop (a close).
    void notify() {
        changed_.notify_all();
        if (driven() && dispatch_depth_ > 0 && dispatcher_ != std::this_thread::get_id())
            loop.wake();
    }
    // Waits until no callback of `q` runs, unless it runs on this thread or is itself
    // inside a close (mu held).
    void wait_idle(std::unique_lock<std::mutex>& lock, delivery_queue& q);
    // Marks the callback running on this thread, if any (of any context), as inside a
    // close. Takes that context's lock.
    static void mark_closing_here();
    // The driven mode's dispatch; see zqd_context_dispatch.
    int32_t dispatch(int32_t timeout_ms);
    bool on_own_thread() const;
    // Runs one queued callback on this thread (mu held, released while it runs). False when
    // none is ready.
    bool deliver_one(std::unique_lock<std::mutex>& lock);

    // Set by the API's unit: how a queued event reaches its handle's callbacks.
    static void set_deliver(deliver_fn f);

  private:
    explicit context(int32_t mode) : mode_(mode) {}
    void run_member(uint64_t generation, bool extra, const char* name);
    void start_thread(bool extra);
    void stop_threads(std::unique_lock<std::mutex>& lock);
    void run_handlers(int timeout_ms);

    const int32_t mode_;
    std::condition_variable changed_;  // with mu
    struct ready_entry {
        std::shared_ptr<void> handle;
        delivery_queue* q;
    };
    std::deque<ready_entry> ready_;  // mu
    size_t handles_ = 0;             // mu

    // Threaded mode (mu). Threads of an earlier generation end on their own.
    uint64_t generation_ = 0;
    std::vector<std::thread> threads_;
    size_t live_threads_ = 0;
    size_t in_loop_ = 0;  // threads waiting in the loop, or in a round of it
    std::vector<std::thread::id> own_threads_;
    std::vector<std::thread::id> exited_;  // extra threads that ended, to be joined

    // mu: made with the first HID-POS line (scanner/context_hid.cpp, where its type is
    // known, so that a library without HID-POS lines links none of them).
    std::unique_ptr<hid::hid_host, void (*)(hid::hid_host*)> hid_{nullptr, nullptr};

    // Driven mode: the thread that dispatches now, and how deep (mu).
    std::thread::id dispatcher_;
    int dispatch_depth_ = 0;
};

// The library's default context (threaded), made on first use and never freed.
std::shared_ptr<context> default_context();

}  // namespace zq
