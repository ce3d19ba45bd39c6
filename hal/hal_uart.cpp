// Serial port driver, one port per process: the exported hal_uart_ functions and the open
// port's record (its opening, replacement and closing).
//
// The open port is one uart_port: its path and line settings, its descriptor, and the
// reader thread that feeds the receive FIFO (hal_uart_reader.cpp). Sends use the same
// record (hal_uart_send.cpp); the locks that guard it are described in hal_uart_port.h.
#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

#include "base/unique_fd.h"
#include "hal/hal_uart_internal.h"
#include "hal/hal_uart_port.h"
#include "hal/hal_uart_watch.h"
#include "include/zq_base.h"
#include "include/zq_hal_uart.h"

namespace zq {

std::mutex s_port_lock;
std::mutex s_send_lock;
std::mutex s_line_lock;
uart_port* s_port = nullptr;  // never freed at process exit

std::atomic<uart_rcv_data_fun_t> s_fRcvDataFun{nullptr};
std::atomic<uart_line_fun_t> s_fLineFun{nullptr};

namespace {

int64_t s_generation = 0;  // s_port_lock

// Ports closed from their own reader thread (by a callback that the line function ran):
// that thread cannot join itself, so the next open or close on another thread joins it
// and frees the port. Linked through next_orphan.
uart_port* s_orphans = nullptr;  // s_port_lock

// Joins and frees the ports whose readers have been left to end. Caller holds no lock:
// a reader may still be in a callback that opens or closes a port.
void reap_orphans() {
    uart_port* done = nullptr;
    {
        std::lock_guard lock(s_port_lock);
        for (uart_port** link = &s_orphans; *link != nullptr;) {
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

// Ends the open port's thread and closes its descriptor. Caller holds s_port_lock.
void close_port_locked() {
    uart_port* port = s_port;
    if (port == nullptr) return;
    {
        // From here on sends and the FIFO's wake-ups no longer reach the port.
        std::scoped_lock lock(s_send_lock, s_line_lock);
        s_port = nullptr;
    }
    // On the reader thread itself this only asks: the thread ends once the callback has
    // returned, and is joined later.
    port->reader.stop_and_join();
    // The reader has ended, or this is the reader: the descriptor is free to close.
    port->fd.reset();
    if (port->reader.on_own_thread()) {
        port->next_orphan = s_orphans;
        s_orphans = port;
        return;
    }
    delete port;
}

}  // namespace

int64_t uart_open(const char* path, const uart_line& line, bool hold_reports) {
    if (path == nullptr) return -1;
    reap_orphans();
    std::chrono::nanoseconds char_time{};
    unique_fd fd = open_configured(path, line, &char_time);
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
    std::lock_guard lock(s_port_lock);
    // The thread starts first (it waits for `go`), so that a failure leaves the earlier
    // port as it was.
    try {
        port->reader.start("zq_uart_rcv", [port](const stoppable_thread&) { serve_port(*port); });
    } catch (const std::system_error&) {
        delete port;
        return -1;
    }
    close_port_locked();  // one descriptor, one reader
    reset_receive();
    port->generation = ++s_generation;
    port->reports_released.store(!hold_reports);
    {
        std::scoped_lock publish(s_send_lock, s_line_lock);
        s_port = port;
    }
    port->go.store(true);
    port->reader.wake();
    return port->generation;
}

void uart_release_reports(int64_t generation) {
    std::lock_guard lock(s_port_lock);
    if (s_port == nullptr || s_port->generation != generation) return;
    s_port->reports_released.store(true);
    s_port->reader.wake();
}

void uart_line_fun_register(uart_line_fun_t function) {
    s_fLineFun.store(function);
}

bool uart_line_up() {
    std::lock_guard lock(s_line_lock);
    return s_port != nullptr && s_port->fd.valid();
}

}  // namespace zq

extern "C" {

int32_t hal_uart_init(const char* path, int32_t baud, uint8_t data_bits, uint8_t stop_bits,
                      char parity, uint8_t flow_ctrl) {
    const zq::uart_line line{baud, data_bits, stop_bits, parity, flow_ctrl};
    return zq::uart_open(path, line, false) > 0 ? 0 : -1;
}

int32_t hal_uart_deinit(void) {
    zq::reap_orphans();
    std::lock_guard lock(zq::s_port_lock);
    zq::close_port_locked();
    return 0;
}

int32_t hal_uart_rcv_data_fun_register(uart_rcv_data_fun_t function) {
    if (function == nullptr) return -1;
    zq::s_fRcvDataFun.store(function);
    return 0;
}

int32_t hal_uart_send(uint8_t* data, uint32_t length) {
    return zq::uart_send(data, length);
}

int32_t hal_uart_rcv(uint8_t* buffer, int32_t length, uint16_t timeout) {
    if (length <= 0) return 0;
    const int32_t n = bf_fifo_flow_read_timeout(&zq::s_tHhcFifoFlow, buffer,
                                                static_cast<uint32_t>(length), timeout);
    if (n > 0) zq::room_made();
    return n;
}

int32_t hal_uart_rcv_buf_clear(void) {
    bf_fifo_flow_set_empty(&zq::s_tHhcFifoFlow);
    zq::room_made();
    return 0;
}

int32_t hal_uart_rcv_buf_len(void) {
    return bf_fifo_flow_get_data_len(&zq::s_tHhcFifoFlow);
}

}  // extern "C"
