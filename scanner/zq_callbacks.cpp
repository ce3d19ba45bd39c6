// The callback thread: one queue of events per library state, delivered in order.
#include "scanner/zq_callbacks.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "base/zq_debug.h"
#include "include/zq_scanner.h"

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
    std::vector<uint8_t> data;  // the barcode, followed by a 0 byte
};

// One library state's delivery. The thread holds a reference, so a delivery that is
// stopped while its callback runs stays valid until the thread has ended.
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
                if (const auto cb = current_comm_state_callback()) cb(e.value);
            } else if (const auto cb = current_decode_callback()) {
                cb(e.value, e.data.data(), static_cast<int32_t>(e.data.size() - 1));
            }
            guard.lock();
            in_callback = false;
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
    bool busy;
    {
        std::lock_guard guard(d->lock);
        d->stopping = true;
        d->queue.clear();
        d->queued_bytes = 0;
        busy = d->in_callback;
    }
    d->changed.notify_all();
    std::lock_guard guard(s_lock);
    if (busy || d->thread.get_id() == std::this_thread::get_id()) {
        s_retired.push_back(std::move(d));  // joined once its callback has returned
    } else {
        d->thread.join();  // idle: it ends at once
    }
    reap_locked();
}

// Both run on the library's own threads, where an exception would end the process: an
// event that cannot be queued for want of memory is dropped, and the debug log says so.
bool push_decode(uint8_t type, const uint8_t* data, int32_t length) {
    try {
        event e{false, type, {}};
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

bool push_state(uint8_t state) {
    try {
        return push(event{true, state, {}});
    } catch (const std::bad_alloc&) {
        debug::print(debug::k_events, "connection state %u not reported: no memory", state);
        return false;
    }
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

}  // namespace zq::callbacks
