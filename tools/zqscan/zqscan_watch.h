// SPDX-License-Identifier: MIT
// What a watch does the same way however it reaches the scanner (opened here or through
// zqscand): SIGINT and SIGTERM taken through a descriptor, standard output watched for its
// reader going away, the time-out, and the exit code it ends with.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "zqscan_args.h"

namespace zqscan {

// A descriptor closed when it goes out of scope.
class fd_holder {
  public:
    explicit fd_holder(int fd) : fd_(fd) {}
    ~fd_holder();
    fd_holder(const fd_holder&) = delete;
    fd_holder& operator=(const fd_holder&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

class watch_wait {
  public:
    // Blocks SIGINT and SIGTERM (threads started later inherit the mask, so the signals
    // reach this thread's poll only) and takes them through a descriptor; looks at
    // standard output first, before any descriptor could take its number. valid() is
    // false after saying why.
    explicit watch_wait(const command_line& cl);
    bool valid() const { return signal_fd_.get() >= 0; }

    // Waits until `source` (its events asked; its revents set on return) is ready, or a
    // signal, the reader of standard output going away or the time-out ends the watch:
    // then false (a poll that fails is said, and ends it too).
    bool next(pollfd& source);
    bool reader_gone() const { return reader_gone_; }
    bool timed_out() const { return timed_out_; }

    // The exit code of a watch that has ended with `barcodes` printed, or whose output
    // could not be written (`write_failed`, with errno `write_error`); a reader that has
    // gone (`zqscan watch | head -3`) ends it as a signal does.
    int exit_code(uint64_t barcodes, bool write_failed, int write_error) const;

  private:
    using clock = std::chrono::steady_clock;
    const command_line& cl_;
    int output_fd_;
    fd_holder signal_fd_;
    std::optional<clock::time_point> deadline_;
    bool reader_gone_ = false;
    bool timed_out_ = false;
};

}  // namespace zqscan
