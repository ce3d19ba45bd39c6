// SPDX-License-Identifier: MIT
// The watch loop on a dispatcher.
#include "base/hosted_watch_loop.h"

#include <poll.h>
#include <sys/epoll.h>

#include <cerrno>
#include <new>

namespace zq {
namespace {

// poll's and epoll's flags for input, output, error and hang-up have the same values.
static_assert(POLLIN == EPOLLIN && POLLOUT == EPOLLOUT && POLLERR == EPOLLERR &&
              POLLHUP == EPOLLHUP);

}  // namespace

// Keeps a table from entry ids to a dispatcher watch, a shared handler and an optional timer. A
// ready descriptor and an expired timer both end in on_ready, which finds the entry by id,
// restarts its time-out and calls the handler. The dispatcher's callbacks capture this, so the
// destructor unwatches the entries and cancels their pending timers before the table goes.
hosted_watch_loop::~hosted_watch_loop() {
    for (auto& [id, e] : entries_) {
        loop_.unwatch(e.watch);
        if (e.timer != 0) loop_.cancel_timer(e.timer);
    }
}

int64_t hosted_watch_loop::add(int fd, short events, handler h) {
    if (fd < 0 || !h) {
        errno = EINVAL;
        return -1;
    }
    // Taken before the watch exists, because its callback captures the id. A failed watch still
    // uses the number up, so ids can have gaps.
    const int64_t id = next_id_++;
    std::shared_ptr<handler> call;
    try {
        call = std::make_shared<handler>(std::move(h));
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
    const uint64_t watch = loop_.watch(fd, static_cast<uint16_t>(events),
                                       [this, id](uint32_t revents) { on_ready(id, revents); });
    if (watch == 0) return -1;
    try {
        entries_.emplace(id, entry{watch, std::move(call)});
    } catch (const std::bad_alloc&) {
        // Without an entry, neither remove() nor the destructor could find this watch to end it.
        loop_.unwatch(watch);
        errno = ENOMEM;
        return -1;
    }
    return id;
}

bool hosted_watch_loop::remove(int64_t id) {
    const auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    loop_.unwatch(it->second.watch);
    if (it->second.timer != 0) loop_.cancel_timer(it->second.timer);
    entries_.erase(it);
    return true;
}

bool hosted_watch_loop::set_events(int64_t id, short events) {
    const auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    return loop_.modify(it->second.watch, static_cast<uint16_t>(events));
}

bool hosted_watch_loop::set_timeout(int64_t id, int ms) {
    const auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    it->second.timeout_ms = ms;
    arm(id, it->second);
    return true;
}

void hosted_watch_loop::arm(int64_t id, entry& e) {
    if (e.timer != 0) loop_.cancel_timer(e.timer);
    e.timer = 0;
    if (e.timeout_ms < 0) return;
    e.timer = loop_.add_timer(dispatcher::clock::now() + std::chrono::milliseconds(e.timeout_ms),
                              [this, id] {
                                  const auto it = entries_.find(id);
                                  if (it == entries_.end()) return;
                                  // This timer has fired, so its id is dropped before on_ready()
                                  // rearms; arm() would otherwise cancel it.
                                  it->second.timer = 0;
                                  on_ready(id, 0);
                              });
}

void hosted_watch_loop::on_ready(int64_t id, uint32_t revents) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    // Rearming comes before the handler runs, since the handler may erase the entry and leave the
    // iterator dangling. With a time-out of 500 ms, events after 300 ms move the expiry to 800 ms.
    const std::shared_ptr<handler> call = it->second.call;  // it may remove itself
    // The time-out counts again from each call.
    if (it->second.timeout_ms >= 0) arm(id, it->second);
    (*call)(static_cast<short>(revents & 0xFFFF));
}

}  // namespace zq
