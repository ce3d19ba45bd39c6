// The callback thread: one queue of events per library state, delivered in order, and
// what the application has heard of the connection.
#include "scanner/zq_callbacks.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "base/zq_debug.h"
#include "include/zq_scanner.h"
#include "protocol/sc_link.h"

namespace zq {
// The application's callbacks (defined with the context).
decode_data_cb_t current_decode_callback();
comm_state_cb_t current_comm_state_callback();
}  // namespace zq

namespace zq::callbacks {
namespace {

// How much may wait for delivery before the receive thread waits for the application.
constexpr size_t k_max_events = 1024;
constexpr size_t k_max_bytes = 1 << 20;

struct event {
    bool is_state;
    uint8_t value;              // the barcode's type byte, or the connection state
    uint64_t order;             // a connection report: when it was made
    bool only_change;           // a connection report: skipped when the state is unchanged
    std::vector<uint8_t> data;  // the barcode, followed by a 0 byte
};

// What the application has heard of the connection. Reports are numbered as they are
// made; one is delivered only if no later one has been already. No lock is held while
// the callback runs (it may make a lifecycle call that reports again, from any thread).
std::atomic<uint64_t> s_state_order{0};
std::mutex s_state_lock;
uint64_t s_heard_order = 0;
uint8_t s_heard_state = 0;

void deliver_state(uint8_t state, uint64_t order, bool only_change) {
    {
        std::lock_guard guard(s_state_lock);
        if (order < s_heard_order) return;  // overtaken by a later report already delivered
        s_heard_order = order;
        if (only_change && state == s_heard_state) return;
        s_heard_state = state;
    }
    if (const auto cb = current_comm_state_callback()) cb(state);
}

// One library state's delivery. The thread holds a reference, so a delivery that is
// stopped while its callback runs stays valid until the thread has ended.
struct delivery;
thread_local delivery* t_delivery = nullptr;

struct delivery {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<event> queue;
    size_t queued_bytes = 0;
    bool stopping = false;
    bool in_callback = false;
    bool finished = false;
    std::thread thread;

    void run() {
        pthread_setname_np(pthread_self(), "zq_callback");
        t_delivery = this;
        std::unique_lock guard(lock);
        for (;;) {
            changed.wait(guard, [this] { return stopping || !queue.empty(); });
            if (stopping) break;
            event e = std::move(queue.front());
            queue.pop_front();
            queued_bytes -= e.data.size();
            in_callback = true;
            guard.unlock();
            changed.notify_all();  // room for the receive thread
            if (e.is_state) {
                deliver_state(e.value, e.order, e.only_change);
            } else {
                if (const auto cb = current_decode_callback())
                    cb(e.value, e.data.data(), static_cast<int32_t>(e.data.size() - 1));
                send_decode_ack();  // the application has had it
            }
            guard.lock();
            in_callback = false;
            changed.notify_all();  // a stop() may wait for this callback
        }
        finished = true;
    }
};

thread_local int t_lifecycle_depth = 0;

std::mutex s_lock;  // s_current and s_retired
std::shared_ptr<delivery> s_current;
// Deliveries stopped while a callback ran, waiting to be joined. Never destroyed, so a
// process that exits while one still runs does not destroy a joinable thread.
auto& s_retired = *new std::vector<std::shared_ptr<delivery>>;

// Joins the retired deliveries whose thread has ended (never the calling thread's).
void reap_locked() {
    std::erase_if(s_retired, [](const std::shared_ptr<delivery>& d) {
        {
            std::lock_guard guard(d->lock);
            if (!d->finished) return false;
        }
        if (d->thread.get_id() == std::this_thread::get_id()) return false;
        d->thread.join();
        return true;
    });
}

// At process exit: joins the retired threads that have ended and lets the others go (they
// are still in an application callback and end with the process).
struct retired_at_exit {
    ~retired_at_exit() {
        std::lock_guard guard(s_lock);
        reap_locked();
        for (auto& d : s_retired)
            if (d->thread.joinable() && d->thread.get_id() != std::this_thread::get_id())
                d->thread.detach();
    }
} s_retired_at_exit;

std::shared_ptr<delivery> current() {
    std::lock_guard guard(s_lock);
    return s_current;
}

bool push(event e) {
    const auto d = current();
    if (!d) return false;
    std::unique_lock guard(d->lock);
    if (!e.is_state) {
        d->changed.wait(guard, [&] {
            return d->stopping || (d->queue.size() < k_max_events && d->queued_bytes < k_max_bytes);
        });
    }
    if (d->stopping) return false;
    d->queued_bytes += e.data.size();
    d->queue.push_back(std::move(e));
    guard.unlock();
    d->changed.notify_all();
    return true;
}

}  // namespace

void start() {
    std::lock_guard guard(s_lock);
    reap_locked();
    auto d = std::make_shared<delivery>();
    d->thread = std::thread([d] { d->run(); });
    s_current = std::move(d);
}

void stop() {
    std::shared_ptr<delivery> d;
    {
        std::lock_guard guard(s_lock);
        d = std::move(s_current);
        s_current.reset();
    }
    if (!d) return;
    const bool own_thread = d->thread.get_id() == std::this_thread::get_id();
    {
        std::unique_lock guard(d->lock);
        d->stopping = true;
        d->queue.clear();  // never acknowledged: the scanner still has them
        d->queued_bytes = 0;
        d->changed.notify_all();
        // The application frees what its callbacks use once deinit has returned.
        if (!own_thread) d->changed.wait(guard, [&] { return !d->in_callback; });
    }
    std::lock_guard guard(s_lock);
    if (own_thread) {
        s_retired.push_back(std::move(d));  // joined once its callback has returned
    } else {
        d->thread.join();  // its loop sees `stopping` and ends at once
    }
    reap_locked();
}

// Both run on the library's own threads, where an exception would end the process: an
// event that cannot be queued for want of memory is dropped, and the debug log says so.
bool push_decode(uint8_t type, const uint8_t* data, int32_t length) {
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

void report_state(uint8_t state, bool here, bool only_change) {
    const uint64_t order = s_state_order.fetch_add(1) + 1;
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

bool in_lifecycle_call() {
    return t_lifecycle_depth > 0;
}

bool own_delivery_stopping() {
    delivery* d = t_delivery;
    if (d == nullptr) return false;
    std::lock_guard guard(d->lock);
    return d->stopping;
}

lifecycle_scope::lifecycle_scope() : entered_(t_lifecycle_depth == 0) {
    ++t_lifecycle_depth;
}

lifecycle_scope::~lifecycle_scope() {
    --t_lifecycle_depth;
}

}  // namespace zq::callbacks
