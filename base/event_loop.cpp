// SPDX-License-Identifier: MIT
// The poll-based event loop (base/event_loop.h): its thread, and its entries as the thread
// and the other threads see them.
#include "base/event_loop.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

namespace zq {

namespace {

constexpr short k_dead_events = POLLERR | POLLHUP | POLLNVAL;

}  // namespace

event_loop::~event_loop() {
    stop();
}

int event_loop::start(const char* name) {
    if (on_loop_thread()) {
        thread_.wake();
        return 0;
    }
    std::lock_guard thread_lock(thread_lock_);
    if (thread_.running() && !thread_.stop_requested() &&
        !exited_.load(std::memory_order_acquire)) {
        thread_.wake();
        return 0;
    }
    thread_.stop_and_join();
    started_.store(false, std::memory_order_release);
    exited_.store(false, std::memory_order_relaxed);
    try {
        thread_.start(name, [this](const stoppable_thread& self) { run(self); });
        started_.store(true, std::memory_order_release);
    } catch (const std::system_error& e) {
        return e.code().value() != 0 ? e.code().value() : EAGAIN;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    return 0;
}

void event_loop::stop() {
    if (on_loop_thread()) {
        thread_.request_stop();
        return;
    }
    std::lock_guard thread_lock(thread_lock_);
    thread_.stop_and_join();
    started_.store(false, std::memory_order_release);
}

bool event_loop::running() const {
    return started_.load(std::memory_order_acquire) && !thread_.stop_requested() &&
           !exited_.load(std::memory_order_acquire);
}

int64_t event_loop::add(int fd, short events, handler h) {
    if (fd < 0 || !h) {
        errno = EINVAL;
        return -1;
    }
    int64_t id = 0;
    try {
        auto call = std::make_shared<handler>(std::move(h));
        std::lock_guard lock(lock_);
        if (entries_.size() >= static_cast<size_t>(k_max_entries)) {
            errno = ENOSPC;
            return -1;
        }
        id = next_id_++;
        entries_.push_back(entry{id, fd, events, false, -1, clock::time_point{}, std::move(call)});
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
    if (!on_loop_thread()) thread_.wake();
    return id;
}

bool event_loop::remove(int64_t id) {
    std::shared_ptr<handler> call;  // released after the lock: it may own what it calls
    std::unique_lock lock(lock_);
    const auto it =
        std::find_if(entries_.begin(), entries_.end(), [id](const entry& e) { return e.id == id; });
    if (it == entries_.end()) return false;
    call = std::move(it->call);
    entries_.erase(it);
    if (on_loop_thread()) return true;
    done_.wait(lock, [&] { return running_id_ != id; });
    lock.unlock();
    // Let a running poll drop the descriptor now, so the loop holds no reference to a file
    // that its owner is about to close.
    thread_.wake();
    return true;
}

bool event_loop::set_events(int64_t id, short events) {
    {
        std::lock_guard lock(lock_);
        entry* e = find_locked(id);
        if (e == nullptr) return false;
        e->events = events;
    }
    if (!on_loop_thread()) thread_.wake();
    return true;
}

bool event_loop::set_timeout(int64_t id, int ms) {
    {
        std::lock_guard lock(lock_);
        entry* e = find_locked(id);
        if (e == nullptr) return false;
        e->timeout_ms = ms < 0 ? -1 : ms;
        if (ms >= 0) e->due = clock::now() + std::chrono::milliseconds(ms);
    }
    if (!on_loop_thread()) thread_.wake();
    return true;
}

void event_loop::wake() {
    thread_.wake();
}

bool event_loop::on_loop_thread() const {
    return loop_thread_.load(std::memory_order_acquire) == std::this_thread::get_id();
}

pthread_t event_loop::native_handle() {
    return thread_.native_handle();
}

event_loop::entry* event_loop::find_locked(int64_t id) {
    for (entry& e : entries_) {
        if (e.id == id) return &e;
    }
    return nullptr;
}

int event_loop::build_poll_set_locked(std::vector<pollfd>& fds, std::vector<int64_t>& ids) {
    const auto now = clock::now();
    int timeout = -1;
    for (const entry& e : entries_) {
        if (e.muted) continue;
        if (e.events != 0) {
            fds.push_back(pollfd{e.fd, e.events, 0});
            ids.push_back(e.id);
        }
        if (e.timeout_ms < 0) continue;
        // Rounded up, so the poll never returns just before the time is due and spins.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(e.due - now).count();
        const int ms = static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
    return timeout;
}

void event_loop::dispatch(const ready& r) {
    std::shared_ptr<handler> call;
    {
        std::lock_guard lock(lock_);
        entry* e = find_locked(r.id);
        if (e == nullptr || e->muted) return;  // removed (or muted) since the poll
        // Held since the poll: what it found waits until the entry is released.
        if (r.revents != 0 && e->events == 0) return;
        if (r.revents == 0) {
            // A time-out: still due, unless the entry was re-armed meanwhile.
            if (e->timeout_ms < 0 || clock::now() < e->due) return;
        }
        if (e->timeout_ms >= 0) e->due = clock::now() + std::chrono::milliseconds(e->timeout_ms);
        call = e->call;
        running_id_ = r.id;
    }
    (*call)(r.revents);
    call.reset();  // before remove() may return: the handler's state is its owner's again
    {
        std::lock_guard lock(lock_);
        running_id_ = 0;
        if ((r.revents & k_dead_events) != 0) {
            // The handler was told of a hang-up or error and left the entry in place.
            if (entry* e = find_locked(r.id)) e->muted = true;
        }
    }
    done_.notify_all();
}

void event_loop::run(const stoppable_thread& self) {
    loop_thread_.store(std::this_thread::get_id(), std::memory_order_release);
    std::vector<pollfd> fds;
    std::vector<int64_t> ids;
    std::vector<ready> due;
    while (!self.stop_requested()) {
        fds.clear();
        ids.clear();
        fds.push_back(pollfd{self.wake_fd(), POLLIN, 0});
        int timeout = -1;
        {
            std::lock_guard lock(lock_);
            timeout = build_poll_set_locked(fds, ids);
        }
        const int n = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            exited_.store(true, std::memory_order_release);
            break;
        }
        if (fds[0].revents != 0) self.drain_wake();

        // In the entries' order: those with events, and those whose time-out is due.
        due.clear();
        {
            std::lock_guard lock(lock_);
            const auto now = clock::now();
            size_t at = 0;
            for (const entry& e : entries_) {
                while (at < ids.size() && ids[at] < e.id) ++at;  // ids ascend in both
                const short revents =
                    at < ids.size() && ids[at] == e.id ? fds[at + 1].revents : short{0};
                if (revents != 0) {
                    due.push_back(ready{e.id, revents});
                } else if (!e.muted && e.timeout_ms >= 0 && now >= e.due) {
                    due.push_back(ready{e.id, 0});
                }
            }
        }
        for (const ready& r : due) {
            if (self.stop_requested()) break;
            dispatch(r);
        }
    }
    loop_thread_.store(std::thread::id{}, std::memory_order_release);
}

}  // namespace zq
