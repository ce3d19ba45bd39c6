// SPDX-License-Identifier: MIT
// A watch_loop whose entries are a dispatcher's (base/dispatcher.h): no thread of its own.
// Every call, and every handler, runs with the dispatcher owner's lock held, so a handler
// never runs while another thread adds, changes or removes an entry.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "base/dispatcher.h"
#include "base/watch_loop.h"

namespace zq {

class hosted_watch_loop final : public watch_loop {
  public:
    explicit hosted_watch_loop(dispatcher& d) : loop_(d) {}
    ~hosted_watch_loop();
    hosted_watch_loop(const hosted_watch_loop&) = delete;
    hosted_watch_loop& operator=(const hosted_watch_loop&) = delete;

    int64_t add(int fd, short events, handler h) override;
    bool remove(int64_t id) override;
    bool set_events(int64_t id, short events) override;
    bool set_timeout(int64_t id, int ms) override;

  private:
    struct entry {
        uint64_t watch;
        std::shared_ptr<handler> call;
        int timeout_ms = -1;
        uint64_t timer = 0;
    };
    void on_ready(int64_t id, uint32_t events);
    void arm(int64_t id, entry& e);

    dispatcher& loop_;
    std::unordered_map<int64_t, entry> entries_;
    int64_t next_id_ = 1;
};

}  // namespace zq
