// The worker threads' wake signal: raised or lowered, several raises before a wait count
// as one, and a stop request ends every wait and pause at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zq {

class wake_signal {
  public:
    void raise() {
        {
            std::lock_guard lock(mutex_);
            raised_ = true;
        }
        cv_.notify_all();
    }
    void request_stop() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
    }
    void reset() {
        std::lock_guard lock(mutex_);
        raised_ = false;
        stop_ = false;
    }
    // Blocks until raised (and lowers it); false when a stop was requested.
    bool wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return raised_ || stop_; });
        return lower_locked();
    }
    // As wait(), but returns true at `deadline` as well.
    bool wait_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        cv_.wait_until(lock, deadline, [this] { return raised_ || stop_; });
        return lower_locked();
    }
    // Sleeps for `duration`; false when a stop was requested.
    bool pause(std::chrono::milliseconds duration) {
        std::unique_lock lock(mutex_);
        return !cv_.wait_for(lock, duration, [this] { return stop_; });
    }
    bool stopping() {
        std::lock_guard lock(mutex_);
        return stop_;
    }

  private:
    bool lower_locked() {
        if (stop_) return false;
        raised_ = false;
        return true;
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    bool raised_ = false;
    bool stop_ = false;
};

}  // namespace zq
