// SPDX-License-Identifier: MIT
// The context: its loop, its threads in the threaded mode, and the delivery of callbacks.
#include "scanner/context.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>

#include "base/stoppable_thread.h"

namespace zq {
namespace {

// Threads kept while a threaded context has handles (one runs the loop, the others deliver
// callbacks); more are started while all of them are busy, up to this many, and end once
// idle.
constexpr size_t k_kept_threads = 3;
constexpr size_t k_max_threads = 17;
constexpr int k_extra_idle_ms = 1000;
// Callbacks a dispatch delivers at most before it returns (more stay ready, and the
// context's descriptor stays readable).
constexpr int k_dispatch_batch = 256;

context::deliver_fn g_deliver = nullptr;
thread_local delivery_queue* t_running = nullptr;  // the queue whose callback runs here
thread_local context* t_running_ctx = nullptr;     // and its context

void name_thread(const char* name) {
    pthread_setname_np(pthread_self(), name);
}

}  // namespace

void context::set_deliver(deliver_fn f) {
    g_deliver = f;
}

std::shared_ptr<context> context::make(int32_t mode) {
    if (mode != ZQD_CONTEXT_THREADED && mode != ZQD_CONTEXT_DRIVEN) {
        errno = EINVAL;
        return nullptr;
    }
    std::shared_ptr<context> c(new (std::nothrow) context(mode));
    if (!c) {
        errno = ENOMEM;
        return nullptr;
    }
    if (const int error = c->loop.init(); error != 0) {
        errno = error;
        return nullptr;
    }
    return c;
}

context::~context() {
    std::unique_lock lock(mu);
    stop_threads(lock);
    hid_.reset();
}

std::shared_ptr<context> default_context() {
    // Never destroyed: a handle may be closed while the process exits.
    static std::shared_ptr<context>* const made = [] {
        auto c = context::make(ZQD_CONTEXT_THREADED);
        return c ? new std::shared_ptr<context>(std::move(c)) : nullptr;
    }();
    if (made == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    return *made;
}

bool context::on_own_thread() const {
    if (t_running != nullptr && t_running_ctx == this) return true;
    const auto self = std::this_thread::get_id();
    return std::find(own_threads_.begin(), own_threads_.end(), self) != own_threads_.end();
}

// ---- threads -----------------------------------------------------------------------------

int32_t context::handle_opened(std::unique_lock<std::mutex>& lock) {
    ++handles_;
    if (driven() || handles_ != 1) return 0;
    ++generation_;
    loop.clear_interrupt();  // what stopped the threads of the last generation
    try {
        for (size_t i = 0; i < k_kept_threads; ++i) start_thread(false);
    } catch (const std::system_error& e) {
        --handles_;
        stop_threads(lock);
        errno = e.code().value() != 0 ? e.code().value() : EAGAIN;
        return -1;
    }
    return 0;
}

void context::handle_closed(std::unique_lock<std::mutex>& lock) {
    if (handles_ > 0) --handles_;
    if (!driven() && handles_ == 0) stop_threads(lock);
}

void context::start_thread(bool extra) {
    // Extra threads that ended are joined first (they hold no lock any more).
    for (const std::thread::id id : exited_) {
        const auto it = std::find_if(threads_.begin(), threads_.end(),
                                     [&](const std::thread& t) { return t.get_id() == id; });
        if (it == threads_.end()) continue;
        it->join();
        threads_.erase(it);
        std::erase(own_threads_, id);
    }
    exited_.clear();
    const uint64_t generation = generation_;
    const char* name = threads_.empty() ? "zq_loop" : "zq_callback";
    threads_.emplace_back([this, generation, extra, name] { run_member(generation, extra, name); });
    own_threads_.push_back(threads_.back().get_id());
    ++live_threads_;
}

void context::stop_threads(std::unique_lock<std::mutex>& lock) {
    ++generation_;
    std::vector<std::thread> ending = std::move(threads_);
    threads_.clear();
    own_threads_.clear();
    exited_.clear();
    if (ending.empty()) return;
    loop.interrupt();  // every thread waiting in the loop returns, and sees the generation
    lock.unlock();
    for (std::thread& t : ending) {
        if (t.get_id() == std::this_thread::get_id()) {
            finished_threads::instance().add(std::move(t));  // it ends once this returns
        } else {
            t.join();
        }
    }
    lock.lock();
}

// Every thread of a threaded context waits in the loop (the one epoll set): the kernel
// wakes one of them for each ready descriptor, and that thread, once its round is over,
// delivers the callbacks the round made. A barcode thus reaches its callback on the thread
// that read it, with no hand-off, while the other threads go on waiting for I/O, so a
// slow callback holds up neither the loop nor another handle's callbacks. When no thread
// would be left in the loop, another is started (ended again once the loop has others).
void context::run_member(uint64_t generation, bool extra, const char* name) {
    const auto around = [this](const dispatcher::task& t) {
        std::lock_guard guard(mu);
        t();
    };
    name_thread(name);
    const debug::log_scope scope(&log);
    std::unique_lock lock(mu);
    while (generation_ == generation) {
        ++in_loop_;
        lock.unlock();
        // An extra thread looks again after a second without work, to end if others wait.
        const int ran = loop.run_once(extra ? k_extra_idle_ms : -1, around);
        const int error = errno;
        lock.lock();
        --in_loop_;
        if (generation_ != generation) break;
        if (ran < 0 && error != EINTR) {
            // An epoll set that fails stays failed: nothing is served any more.
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            lock.lock();
            continue;
        }
        while (!ready_.empty() && generation_ == generation) {
            // More handles than this one thread with callbacks ready: another thread helps.
            if (ready_.size() > 1) loop.wake();
            // Somebody stays in the loop while this thread runs a callback.
            if (in_loop_ == 0 && live_threads_ < k_max_threads) {
                try {
                    start_thread(true);
                } catch (const std::system_error&) {
                    // The loop waits for this thread's callback.
                }
            }
            if (!deliver_one(lock)) break;
        }
        // An extra thread ends once the loop has others again.
        if (extra && in_loop_ > 0) break;
    }
    --live_threads_;
    if (generation_ == generation) exited_.push_back(std::this_thread::get_id());
}

// ---- delivery ----------------------------------------------------------------------------

void context::queue(std::shared_ptr<void> handle, delivery_queue& q, handle_event e) {
    if (q.closed) return;
    q.events.push_back(std::move(e));
    if (q.queued || q.running) return;
    q.queued = true;
    ready_.push_back(ready_entry{std::move(handle), &q});
    if (driven()) {
        // The application's poll sees it, unless a dispatch on this thread delivers it
        // before it returns.
        if (dispatch_depth_ == 0 || dispatcher_ != std::this_thread::get_id()) loop.wake();
        return;
    }
    // A thread of the context delivers what its round made once the round is over;
    // otherwise (an application's call made it) a thread of the loop is woken for it.
    if (on_own_thread()) return;
    loop.wake();
}

bool context::deliver_one(std::unique_lock<std::mutex>& lock) {
    while (!ready_.empty()) {
        ready_entry entry = std::move(ready_.front());
        ready_.pop_front();
        delivery_queue& q = *entry.q;
        q.queued = false;
        if (q.closed || q.running || q.events.empty()) continue;
        handle_event e = std::move(q.events.front());
        q.events.pop_front();
        q.running = true;
        q.runner = std::this_thread::get_id();
        delivery_queue* const outer = t_running;
        context* const outer_ctx = t_running_ctx;
        t_running = &q;
        t_running_ctx = this;
        lock.unlock();
        g_deliver(entry.handle.get(), e);
        lock.lock();
        t_running = outer;
        t_running_ctx = outer_ctx;
        q.running = false;
        q.runner = std::thread::id{};
        q.runner_closing = false;
        if (!q.closed && !q.events.empty()) {
            q.queued = true;
            ready_.push_back(std::move(entry));
            // A thread of the context that delivers takes it next round; it need not wake.
        }
        changed_.notify_all();
        lock.unlock();
        entry.handle.reset();  // the handle may go with its last hold, off the lock
        lock.lock();
        return true;
    }
    return false;
}

void context::deliver_here(std::unique_lock<std::mutex>& lock, std::shared_ptr<void> handle,
                           delivery_queue& q, const std::function<void()>& deliver) {
    wait_idle(lock, q);
    const bool was_running = q.running;
    q.running = true;
    q.runner = std::this_thread::get_id();
    lock.unlock();
    deliver();
    lock.lock();
    if (!was_running) {
        q.running = false;
        q.runner = std::thread::id{};
    }
    if (!q.closed && !q.events.empty() && !q.queued && !q.running) {
        // What came meanwhile goes the usual way.
        q.queued = true;
        ready_.push_back(ready_entry{std::move(handle), &q});
        loop.wake();
    }
    changed_.notify_all();
}

std::deque<handle_event> context::close_queue(delivery_queue& q) {
    q.closed = true;
    std::deque<handle_event> left = std::move(q.events);
    q.events.clear();
    for (auto it = ready_.begin(); it != ready_.end();) {
        it = it->q == &q ? ready_.erase(it) : it + 1;
    }
    q.queued = false;
    return left;
}

void context::wait_idle(std::unique_lock<std::mutex>& lock, delivery_queue& q) {
    const auto self = std::this_thread::get_id();
    while (q.running && q.runner != self && !q.runner_closing) changed_.wait(lock);
}

void context::mark_closing_here() {
    if (t_running == nullptr || t_running_ctx == nullptr) return;
    std::lock_guard guard(t_running_ctx->mu);
    t_running->runner_closing = true;
}

void context::run_handlers(int timeout_ms) {
    const auto around = [this](const dispatcher::task& t) {
        std::lock_guard guard(mu);
        t();
    };
    (void)loop.run_once(timeout_ms, around);
}

void context::wait(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done) {
    const auto self = std::this_thread::get_id();
    while (!done()) {
        if (!driven() || (dispatch_depth_ > 0 && dispatcher_ != self)) {
            // The loop runs elsewhere (the library's thread, or the application's dispatch).
            changed_.wait(lock);
            continue;
        }
        dispatcher_ = self;
        ++dispatch_depth_;
        const bool ready_now = !ready_.empty();
        lock.unlock();
        run_handlers(ready_now ? 0 : -1);
        lock.lock();
        for (int i = 0; i < k_dispatch_batch && !done() && deliver_one(lock); ++i) {
        }
        if (--dispatch_depth_ == 0) dispatcher_ = std::thread::id{};
        if (!ready_.empty()) loop.wake();
        changed_.notify_all();
    }
}

int32_t context::dispatch(int32_t timeout_ms) {
    std::unique_lock lock(mu);
    const auto self = std::this_thread::get_id();
    if (dispatch_depth_ > 0 && dispatcher_ != self) {
        // Another thread dispatches (a blocking command waits there): this one waits for
        // its round.
        if (timeout_ms < 0) {
            changed_.wait(lock);
        } else {
            changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms));
        }
        return 0;
    }
    dispatcher_ = self;
    ++dispatch_depth_;
    const bool ready_now = !ready_.empty();
    lock.unlock();
    run_handlers(ready_now ? 0 : timeout_ms);
    lock.lock();
    int32_t delivered = 0;
    while (delivered < k_dispatch_batch && deliver_one(lock)) ++delivered;
    if (--dispatch_depth_ == 0) dispatcher_ = std::thread::id{};
    if (!ready_.empty()) loop.wake();
    changed_.notify_all();
    return delivered;
}

}  // namespace zq
