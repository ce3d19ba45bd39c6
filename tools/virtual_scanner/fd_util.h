// SPDX-License-Identifier: MIT
// Small descriptor helpers shared by the links of the virtual scanner.
#pragma once

#include <chrono>
#include <cstdint>

namespace zq::vs::detail {

// Owns one descriptor and closes it exactly once.
class unique_fd {
  public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept;
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

// A latched stop request that any poll() set can include: once raised, its descriptor
// stays readable for good, so every thread that waits on it wakes and keeps waking.
class stop_event {
  public:
    stop_event();  // throws std::system_error when no eventfd can be made
    void raise();
    bool raised() const;
    int fd() const { return fd_.get(); }

  private:
    unique_fd fd_;
};

// Waits until `fd` is writable, the stop event is raised, or the deadline passes.
// True only when the descriptor is writable (or reports an error the next write will
// show); false on stop or time-out.
bool wait_writable(int fd, const stop_event& stop, std::chrono::steady_clock::time_point deadline);

// Sleeps for `period` unless the stop event is raised first. True when stopped.
bool sleep_unless_stopped(const stop_event& stop, std::chrono::milliseconds period);

// Names the calling thread (visible in debuggers and stack dumps); best effort.
void name_this_thread(const char* name);

}  // namespace zq::vs::detail
