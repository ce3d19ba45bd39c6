// SPDX-License-Identifier: MIT
// The serial driver's open port: its opening, replacement and closing, the line handler,
// and the driver's end.
#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

#include "base/unique_fd.h"
#include "hal/serial/hal_uart_driver.h"
#include "hal/serial/hal_uart_internal.h"
#include "hal/serial/hal_uart_port.h"
#include "hal/serial/hal_uart_watch.h"

namespace zq {

uart_driver::~uart_driver() {
    close();
    reap_orphans();
}

// Joins and frees the ports whose readers have been left to end. Caller holds no lock:
// a reader may still be in a callback that opens or closes a port.
void uart_driver::reap_orphans() {
    uart_port* done = nullptr;
    {
        std::lock_guard lock(port_lock_);
        for (uart_port** link = &orphans_; *link != nullptr;) {
            uart_port* port = *link;
            if (port->reader.on_own_thread()) {
                link = &port->next_orphan;
            } else {
                *link = port->next_orphan;
                port->next_orphan = done;
                done = port;
            }
        }
    }
    while (done != nullptr) {
        uart_port* port = std::exchange(done, done->next_orphan);
        port->reader.stop_and_join();
        delete port;
    }
}

// Ends the open port's thread and closes its descriptor. Caller holds port_lock_.
void uart_driver::close_port_locked() {
    uart_port* port = port_;
    if (port == nullptr) return;
    {
        // From here on sends and the FIFO's wake-ups no longer reach the port.
        std::scoped_lock lock(send_lock_, line_lock_);
        port_ = nullptr;
    }
    // On the reader thread itself this only asks: the thread ends once the callback has
    // returned, and is joined later.
    port->reader.stop_and_join();
    // The reader has ended, or this is the reader: the descriptor is free to close.
    port->fd.reset();
    if (port->reader.on_own_thread()) {
        port->next_orphan = orphans_;
        orphans_ = port;
        return;
    }
    delete port;
}

int64_t uart_driver::open(const char* path, const uart_line& line, bool hold_reports) {
    if (path == nullptr) return -1;
    reap_orphans();
    std::chrono::nanoseconds char_time{};
    port_descriptor fd = open_configured(path, line, &char_time);
    if (!fd.valid()) return -1;
    auto* port = new (std::nothrow) uart_port;
    if (port == nullptr) return -1;
    try {
        port->path = path;
        port->node_name = uart_watch::node_name_of(path);
    } catch (const std::bad_alloc&) {
        delete port;
        return -1;
    }
    port->line = line;
    port->fd = std::move(fd);
    port->char_time = char_time;
    std::lock_guard lock(port_lock_);
    // The thread starts first (it waits for `go`), so that a failure leaves the earlier
    // port as it was.
    try {
        port->reader.start("zq_uart_rcv",
                           [this, port](const stoppable_thread&) { serve_port(*port); });
    } catch (const std::system_error&) {
        delete port;
        return -1;
    }
    close_port_locked();  // one descriptor, one reader
    reset_receive();
    port->generation = ++generation_;
    port->reports_released.store(!hold_reports);
    {
        std::scoped_lock publish(send_lock_, line_lock_);
        port_ = port;
    }
    port->go.store(true);
    port->reader.wake();
    return port->generation;
}

void uart_driver::release_reports(int64_t generation) {
    std::lock_guard lock(port_lock_);
    if (port_ == nullptr || port_->generation != generation) return;
    port_->reports_released.store(true);
    port_->reader.wake();
}

void uart_driver::close() {
    reap_orphans();
    std::lock_guard lock(port_lock_);
    close_port_locked();
}

void uart_driver::set_line_handler(line_handler_t handler, void* context) {
    std::lock_guard lock(handler_lock_);
    line_handler_ = handler;
    line_context_ = context;
}

bool uart_driver::line_up() {
    std::lock_guard lock(line_lock_);
    return port_ != nullptr && port_->fd.valid();
}

int32_t uart_driver::init(const char* path, int32_t baud, uint8_t data_bits, uint8_t stop_bits,
                          char parity, uint8_t flow_ctrl) {
    const uart_line line{baud, data_bits, stop_bits, parity, flow_ctrl, true};
    return open(path, line, false) > 0 ? 0 : -1;
}

int32_t uart_driver::deinit() {
    close();
    return 0;
}

}  // namespace zq
