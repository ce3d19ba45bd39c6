// SPDX-License-Identifier: MIT
// Records what the library reports through the application callbacks, for tests that
// wait on it from another thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "event_recorder.h"

namespace zq::test {

struct decode_event {
    uint8_t type;
    std::string data;  // the data bytes plus the byte after them (the terminating 0)
    int32_t length;
};

class callback_log {
  public:
    // Never destroyed: a library callback may still be finishing when the process exits.
    static callback_log& instance() {
        static callback_log& log = *new callback_log;
        return log;
    }

    void clear() {
        decodes_.clear();
        states_.clear();
        std::lock_guard lock(mutex_);
        decode_action_ = nullptr;
    }
    std::vector<decode_event> decodes() const { return decodes_.events(); }
    std::vector<uint8_t> states() const { return states_.events(); }
    bool wait_decodes(size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return decodes_.wait_for_count(count, timeout);
    }
    bool wait_states(size_t count,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return states_.wait_for_count(count, timeout);
    }
    // Runs inside the comm-state callback, on the reporting thread (null = nothing).
    void set_state_action(std::function<void(uint8_t)> action) {
        std::lock_guard lock(mutex_);
        state_action_ = std::move(action);
    }

    // Runs inside the decode-data callback, before the barcode is recorded (null = nothing).
    void set_decode_action(std::function<void(const decode_event&)> action) {
        std::lock_guard lock(mutex_);
        decode_action_ = std::move(action);
    }

    // The callbacks to register with the library.
    static int32_t on_decode(uint8_t type, uint8_t* data, int32_t length) {
        auto& log = instance();
        const decode_event event{
            type, std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length) + 1),
            length};
        std::function<void(const decode_event&)> action;
        {
            std::lock_guard lock(log.mutex_);
            action = log.decode_action_;
        }
        if (action) action(event);
        log.decodes_.push(event);
        return 0;
    }
    static void on_state(uint8_t state) {
        auto& log = instance();
        std::function<void(uint8_t)> action;
        {
            std::lock_guard lock(log.mutex_);
            action = log.state_action_;
        }
        if (action) action(state);
        log.states_.push(state);
    }

  private:
    mutable std::mutex mutex_;  // the actions
    event_recorder<decode_event> decodes_;
    event_recorder<uint8_t> states_;
    std::function<void(uint8_t)> state_action_;
    std::function<void(const decode_event&)> decode_action_;
};

}  // namespace zq::test
