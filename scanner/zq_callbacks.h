// SPDX-License-Identifier: MIT
// Delivery of the application's callbacks for one scanner.
//
// Barcodes, and connection changes found by a library thread (hot-plug, a lost serial
// line), are delivered in arrival order on one thread of their own, "zq_callback". The
// threads that read the device and follow it never run application code, so a callback
// may issue commands (the reading thread goes on parsing their answers), take the
// application's own locks, or call deinit and init.
//
// A barcode is acknowledged to the scanner once its callback has returned (and once no
// callback is registered to take it), so every barcode the scanner got an ACK for has
// reached the application; one dropped at stop() is never acknowledged.
//
// Connection changes that a lifecycle call makes itself (init finding an attached
// scanner, deinit, the serial open and close) are reported on the caller's thread, before
// that call returns. Whatever thread reports them, a report that a later one has
// overtaken (already delivered) is not delivered.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "base/stoppable_thread.h"

namespace zq {

// The application's callbacks for one scanner, with the value they are handed back.
struct scanner_callbacks {
    int32_t (*decode)(void* user, uint8_t type, uint8_t* data, int32_t length);
    void (*state)(void* user, uint8_t state);
    void* user;
};

class callback_delivery {
  public:
    // `acknowledge` sends the ACK of a barcode once its callback has returned.
    callback_delivery(scanner_callbacks callbacks, std::function<void()> acknowledge);
    ~callback_delivery();
    callback_delivery(const callback_delivery&) = delete;
    callback_delivery& operator=(const callback_delivery&) = delete;

    // Starts the thread; `keep_alive` is held by it while it runs (the owner of this
    // delivery, which a callback's deinit may release). Throws std::system_error when the
    // thread cannot be started.
    void start(std::shared_ptr<void> keep_alive);
    // Ends delivery: undelivered events are dropped and no callback starts afterwards. A
    // callback that is running is waited for, with the ACK of its barcode, unless this is
    // called from that callback, or from any delivery's callback thread while the running
    // callback is inside a close (closing_scope: it may be closing the caller's scanner,
    // and would wait back). Then the thread ends when the callback returns, and is joined
    // by whoever releases the delivery (see base/stoppable_thread.h).
    void stop();

    // Queues one barcode (the data are copied), however full the queue is: false when
    // delivery has stopped or there is no memory for the copy (the barcode is then not
    // acknowledged).
    bool push_decode(uint8_t type, const uint8_t* data, int32_t length);
    // The reading thread, before it hands on more bytes: waits while the queue is full, so
    // a slow application slows the reading down instead of losing barcodes. Returns at
    // once when delivery stops.
    void wait_for_room();
    // Reports a connection state: on the calling thread when `here`, otherwise through the
    // callback thread (dropped when delivery has stopped). With `only_change`, it is not
    // delivered when it is what the application heard last.
    void report_state(uint8_t state, bool here, bool only_change);
    // The number of a report made now, for report_numbered: a report is numbered when its
    // change is found, and one overtaken by a later one already delivered is dropped.
    uint64_t number_report() { return state_order_.fetch_add(1) + 1; }
    void report_numbered(uint8_t state, uint64_t order, bool here, bool only_change);

    // Whether the calling thread is the callback thread of a delivery that is being
    // stopped (another thread's stop waits for the callback that runs on it).
    static bool own_delivery_stopping();

    // Marks the calling thread, when it is a callback thread, as inside a close of some
    // scanner for the object's life: a stop() from another callback thread does not wait
    // for the callback running on it.
    class closing_scope {
      public:
        closing_scope();
        ~closing_scope();
        closing_scope(const closing_scope&) = delete;
        closing_scope& operator=(const closing_scope&) = delete;

      private:
        callback_delivery* delivery_;
        bool was_closing_ = false;
    };

  private:
    struct event {
        bool is_state;
        uint8_t value;              // the barcode's type byte, or the connection state
        uint64_t order;             // a connection report: when it was made
        bool only_change;           // a connection report: skipped when the state is unchanged
        std::vector<uint8_t> data;  // the barcode, followed by a 0 byte
    };

    void run(const stoppable_thread& self);
    bool push(event e);
    void deliver_state(uint8_t state, uint64_t order, bool only_change);

    const scanner_callbacks callbacks_;
    const std::function<void()> acknowledge_;

    std::mutex lock_;
    std::condition_variable changed_;  // room in the queue, a callback ended
    std::deque<event> queue_;
    size_t queued_bytes_ = 0;
    bool started_ = false;
    bool stopping_ = false;
    bool in_callback_ = false;
    bool callback_closing_ = false;  // the running callback is inside a close (closing_scope)

    // What the application has heard of the connection. Reports are numbered as they are
    // made; one is delivered only if no later one has been already. No lock is held while
    // the callback runs (it may make a lifecycle call that reports again, from any thread).
    std::atomic<uint64_t> state_order_{0};
    std::mutex state_lock_;
    uint64_t heard_order_ = 0;
    uint8_t heard_state_ = 0;

    stoppable_thread thread_;  // last: it ends before the members it uses go
};

// Whether the calling thread is inside a lifecycle call (init, deinit, serial open or
// close); those report connection changes on their own thread.
bool in_lifecycle_call();
// Marks the calling thread as inside a lifecycle call for the object's life. `entered`
// is false when the thread already was (a lifecycle call from a callback that another
// lifecycle call of the same thread is delivering).
class lifecycle_scope {
  public:
    lifecycle_scope();
    ~lifecycle_scope();
    lifecycle_scope(const lifecycle_scope&) = delete;
    lifecycle_scope& operator=(const lifecycle_scope&) = delete;
    bool entered() const { return entered_; }

  private:
    bool entered_;
};

}  // namespace zq
