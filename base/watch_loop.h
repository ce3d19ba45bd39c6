// SPDX-License-Identifier: MIT
// What a device object needs of the loop that reads its descriptors: entries with a handler
// called with poll's revents (0 once the entry's time-out has passed without events). Two
// loops provide it: event_loop (a thread of its own) and hosted_watch_loop (entries of a
// dispatcher that its owner runs, see base/dispatcher.h).
#pragma once

#include <cstdint>
#include <functional>

namespace zq {

class watch_loop {
  public:
    using handler = std::function<void(short revents)>;

    // The entry's id (> 0), or -1 with errno set.
    virtual int64_t add(int fd, short events, handler h) = 0;
    // Once it has returned, the handler is not running (unless on the loop's own thread)
    // and is never called again. False when there is no such entry.
    virtual bool remove(int64_t id) = 0;
    // 0 holds the entry: it is not polled until events are set again.
    virtual bool set_events(int64_t id, short events) = 0;
    // The handler is called with revents 0 once `ms` passes without events; -1 for none.
    virtual bool set_timeout(int64_t id, int ms) = 0;

  protected:
    ~watch_loop() = default;
};

}  // namespace zq
