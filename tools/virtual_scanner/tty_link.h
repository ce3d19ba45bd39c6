// SPDX-License-Identifier: MIT
// A virtual scanner on a terminal device that exists on its own, such as the serial side
// of a USB gadget (/dev/ttyGS0): the host talks to the scanner through the matching device
// on its side (/dev/ttyACM0).
//
// The link opens the terminal, puts it in raw mode and reads it on one thread that feeds
// every byte to the scanner. The scanner's writes go out in whole frames; a write that
// makes no progress for a second (the host stopped reading, or the line went away) is cut
// off and the rest counted as dropped. When the terminal hangs up (the gadget was
// unplugged), the reader ends and later writes are dropped: a new link is needed for the
// next connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "fd_util.h"
#include "virtual_scanner.h"

namespace zq::vs {

class tty_link {
  public:
    explicit tty_link(const std::string& path);  // throws std::system_error
    ~tty_link();
    tty_link(const tty_link&) = delete;
    tty_link& operator=(const tty_link&) = delete;

    virtual_scanner& scanner() { return *scanner_; }
    size_t dropped_bytes() const;  // scanner bytes that did not reach the line
    bool hung_up() const;          // the reader saw the line hang up and ended
    // How long a write may make no progress before the rest is dropped (1 s unless set): a
    // burst longer than the host can take at once needs more on a busy host.
    void set_stall_limit(std::chrono::milliseconds limit);

  private:
    void reader_loop();
    void write_line(const uint8_t* data, size_t size);

    detail::unique_fd fd_;
    std::mutex io_mu_;
    detail::stop_event stop_;
    std::atomic<size_t> dropped_{0};
    std::atomic<bool> hung_up_{false};
    std::atomic<std::chrono::milliseconds::rep> stall_limit_ms_{1000};
    std::unique_ptr<virtual_scanner> scanner_;  // destroyed before the descriptor
    std::thread reader_;
};

}  // namespace zq::vs
