// SPDX-License-Identifier: MIT
// The callback thread of one scanner: its queue of events, delivered in order, and what
// the application has heard of the connection.
#include "scanner/zq_callbacks.h"

#include <memory>
#include <new>
#include <utility>

#include "base/zq_debug.h"

namespace zq {
namespace {

// How much may wait for delivery before the reading thread waits for the application.
constexpr size_t k_max_events = 1024;
constexpr size_t k_max_bytes = 1 << 20;

// The delivery whose callback thread the calling thread is, if any.
thread_local callback_delivery* t_delivery = nullptr;
thread_local int t_lifecycle_depth = 0;

}  // namespace

callback_delivery::callback_delivery(scanner_callbacks callbacks, std::function<void()> acknowledge)
    : callbacks_(callbacks), acknowledge_(std::move(acknowledge)) {}

callback_delivery::~callback_delivery() {
    stop();
}

void callback_delivery::deliver_state(uint8_t state, uint64_t order, bool only_change) {
    {
        std::lock_guard guard(state_lock_);
        if (order < heard_order_) return;  // overtaken by a later report already delivered
        heard_order_ = order;
        if (only_change && state == heard_state_) return;
        heard_state_ = state;
    }
    if (callbacks_.state != nullptr) callbacks_.state(callbacks_.user, state);
}

void callback_delivery::run(const stoppable_thread& self) {
    t_delivery = this;
    std::unique_lock guard(lock_);
    for (;;) {
        while (!stopping_ && queue_.empty()) {
            guard.unlock();
            const bool go_on = self.pause(-1);
            guard.lock();
            if (!go_on) stopping_ = true;
        }
        if (stopping_) break;
        event e = std::move(queue_.front());
        queue_.pop_front();
        queued_bytes_ -= e.data.size();
        in_callback_ = true;
        guard.unlock();
        changed_.notify_all();  // room for the reading thread
        if (e.is_state) {
            deliver_state(e.value, e.order, e.only_change);
        } else {
            if (callbacks_.decode != nullptr)
                callbacks_.decode(callbacks_.user, e.value, e.data.data(),
                                  static_cast<int32_t>(e.data.size() - 1));
            acknowledge_();  // the application has had it
        }
        guard.lock();
        in_callback_ = false;
        changed_.notify_all();  // a stop() may wait for this callback
    }
    t_delivery = nullptr;
}

void callback_delivery::start(std::shared_ptr<void> keep_alive) {
    {
        std::lock_guard guard(lock_);
        stopping_ = false;
        started_ = true;
    }
    thread_.start("zq_callback", [this, keep = std::move(keep_alive)](
                                     const stoppable_thread& self) { run(self); });
}

void callback_delivery::stop() {
    const bool own_thread = thread_.on_own_thread();
    // A callback thread (of any delivery) that stops this one.
    const bool from_callback = t_delivery != nullptr;
    bool join = !own_thread;
    {
        std::unique_lock guard(lock_);
        if (!started_) return;
        started_ = false;
        stopping_ = true;
        queue_.clear();  // never acknowledged: the scanner still has them
        queued_bytes_ = 0;
        changed_.notify_all();
        thread_.wake();
        // The application frees what its callbacks use once deinit has returned. A
        // callback inside a close may be closing the caller's own scanner and wait for the
        // caller's callback in turn: a callback thread does not wait for it.
        if (!own_thread) {
            changed_.wait(guard,
                          [&] { return !in_callback_ || (from_callback && callback_closing_); });
            join = !in_callback_;
        }
    }
    // From its own callback, or past a callback that is closing another scanner, the
    // thread is only asked to stop; it ends when that callback returns, and is joined
    // with the last reference to its owner.
    if (join) {
        thread_.stop_and_join();
    } else {
        thread_.request_stop();
    }
}

void callback_delivery::wait_for_room() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] {
        return stopping_ || !started_ ||
               (queue_.size() < k_max_events && queued_bytes_ < k_max_bytes);
    });
}

bool callback_delivery::push(event e) {
    std::unique_lock guard(lock_);
    if (stopping_ || !started_) return false;
    queued_bytes_ += e.data.size();
    queue_.push_back(std::move(e));
    guard.unlock();
    thread_.wake();
    return true;
}

// Both run on the library's own threads, where an exception would end the process: an
// event that cannot be queued for want of memory is dropped, and the debug log says so.
bool callback_delivery::push_decode(uint8_t type, const uint8_t* data, int32_t length) {
    try {
        event e{false, type, 0, false, {}};
        const size_t n = length > 0 && data != nullptr ? static_cast<size_t>(length) : 0;
        e.data.reserve(n + 1);
        e.data.assign(data, data + n);
        e.data.push_back(0);
        return push(std::move(e));
    } catch (const std::bad_alloc&) {
        debug::print(debug::k_events, "barcode of %d bytes dropped: no memory", length);
        return false;
    }
}

void callback_delivery::report_state(uint8_t state, bool here, bool only_change) {
    report_numbered(state, number_report(), here, only_change);
}

void callback_delivery::report_numbered(uint8_t state, uint64_t order, bool here,
                                        bool only_change) {
    if (here) {
        deliver_state(state, order, only_change);
        return;
    }
    try {
        push(event{true, state, order, only_change, {}});
    } catch (const std::bad_alloc&) {
        debug::print(debug::k_events, "connection state %u not reported: no memory", state);
    }
}

bool callback_delivery::own_delivery_stopping() {
    callback_delivery* d = t_delivery;
    if (d == nullptr) return false;
    std::lock_guard guard(d->lock_);
    return d->stopping_;
}

callback_delivery::closing_scope::closing_scope() : delivery_(t_delivery) {
    if (delivery_ == nullptr) return;
    {
        std::lock_guard guard(delivery_->lock_);
        was_closing_ = delivery_->callback_closing_;
        delivery_->callback_closing_ = true;
    }
    delivery_->changed_.notify_all();  // a stop() may wait for this callback
}

callback_delivery::closing_scope::~closing_scope() {
    if (delivery_ == nullptr) return;
    std::lock_guard guard(delivery_->lock_);
    delivery_->callback_closing_ = was_closing_;
}

bool in_lifecycle_call() {
    return t_lifecycle_depth > 0;
}

lifecycle_scope::lifecycle_scope() : entered_(t_lifecycle_depth == 0) {
    ++t_lifecycle_depth;
}

lifecycle_scope::~lifecycle_scope() {
    --t_lifecycle_depth;
}

}  // namespace zq
