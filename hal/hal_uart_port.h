// The serial driver's record of one open port, and the line set-up its files share. The
// locks that guard a port are the driver's (hal_uart_driver.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "base/stoppable_thread.h"
#include "base/unique_fd.h"
#include "hal/hal_uart_internal.h"

namespace zq {

struct uart_port {
    std::string path;
    uart_line line{};
    std::string node_name;                  // DEVNAME of the path's node; empty: any tty node
    unique_fd fd;                           // the reader thread's while it runs
    std::chrono::nanoseconds char_time{0};  // one character on the line
    std::atomic<bool> go{false};            // the reader starts serving the line
    std::atomic<bool> reports_released{false};
    int64_t generation = 0;
    uart_port* next_orphan = nullptr;  // the driver's port lock
    stoppable_thread reader;
};

// ---- line set-up (hal_uart_line.cpp) -----------------------------------------------------

// `path` opened and configured, with the time of one character on its line; an invalid
// descriptor (errno set) when it cannot be opened, is not a terminal or refuses the
// settings: a setting that the driver does not hold once written, read back, is a refusal
// (EINVAL, logged naming what differs), and the line is put back as it was.
unique_fd open_configured(const char* path, const uart_line& line,
                          std::chrono::nanoseconds* char_time);

}  // namespace zq
