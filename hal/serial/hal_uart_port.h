// SPDX-License-Identifier: MIT
// The serial driver's record of one open port, and the line set-up its files share. The
// locks that guard a port are the driver's (hal_uart_driver.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "base/stoppable_thread.h"
#include "base/unique_fd.h"
#include "hal/hal_held_nodes.h"
#include "hal/serial/hal_uart_internal.h"

namespace zq {

// The descriptor of an open port. A port taken exclusively (uart_line::exclusive) also
// holds its node in the process's list of held nodes and the terminal in exclusive mode
// (TIOCEXCL); both are given back (TIOCNXCL first) when the descriptor closes, so that the
// next open of the port, in this process or another, finds it free.
class port_descriptor {
  public:
    port_descriptor() = default;
    // `node` held: the port is taken exclusively; its terminal is put in exclusive mode.
    // Check valid() afterwards: the descriptor is closed when that fails (errno set).
    port_descriptor(unique_fd fd, held_node node);
    ~port_descriptor() { reset(); }
    port_descriptor(port_descriptor&& other) noexcept = default;
    port_descriptor& operator=(port_descriptor&& other) noexcept;
    port_descriptor(const port_descriptor&) = delete;
    port_descriptor& operator=(const port_descriptor&) = delete;

    int get() const { return fd_.get(); }
    bool valid() const { return fd_.valid(); }
    // Gives the port back and closes the descriptor; errno is kept.
    void reset();

  private:
    unique_fd fd_;
    held_node node_;
};

struct uart_port {
    std::string path;
    uart_line line{};
    std::string node_name;                  // DEVNAME of the path's node; empty: any tty node
    port_descriptor fd;                     // the reader thread's while it runs
    std::chrono::nanoseconds char_time{0};  // one character on the line
    std::atomic<bool> go{false};            // the reader starts serving the line
    std::atomic<bool> reports_released{false};
    int64_t generation = 0;
    uart_port* next_orphan = nullptr;  // the driver's port lock
    stoppable_thread reader;
};

// ---- line set-up (hal_uart_line.cpp) -----------------------------------------------------

// `path` opened and configured, with the time of one character on its line; an invalid
// descriptor (errno set) when it cannot be opened, is not a terminal, is held by another
// object of the process or taken exclusively by another process (EBUSY), or refuses the
// settings: a setting that the driver does not hold once written, read back, is a refusal
// (EINVAL, logged naming what differs), and the line is put back as it was.
port_descriptor open_configured(const char* path, const uart_line& line,
                                std::chrono::nanoseconds* char_time);

}  // namespace zq
