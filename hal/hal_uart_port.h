// The serial driver's own shared state: the open port's record, the locks that guard it,
// the receive FIFO and the callbacks, and the calls between the driver's files.
//
// Locks, taken in this order: s_port_lock serialises open and close (it is never taken by
// the reader thread); s_send_lock keeps one frame at a time on the line and the descriptor
// open under a send; s_line_lock is held only briefly, so that the state of the line and the
// reader's wake-up are reached without waiting for a send.
//  - s_port is written holding all three locks: any one of them is enough to read it.
//  - The port's descriptor and character time are written holding s_send_lock and
//    s_line_lock: either is enough to read them. The reader thread, their only writer
//    while it runs, reads them without a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/stoppable_thread.h"
#include "base/unique_fd.h"
#include "hal/hal_uart_internal.h"
#include "include/zq_base.h"
#include "include/zq_hal_uart.h"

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
    uart_port* next_orphan = nullptr;  // s_port_lock
    stoppable_thread reader;
};

extern std::mutex s_port_lock;
extern std::mutex s_send_lock;
extern std::mutex s_line_lock;
extern uart_port* s_port;

extern bf_fifo_flow_t s_tHhcFifoFlow;
extern std::atomic<uart_rcv_data_fun_t> s_fRcvDataFun;
extern std::atomic<uart_line_fun_t> s_fLineFun;

// ---- line set-up (hal_uart_line.cpp) -----------------------------------------------------

// `path` opened and configured, with the time of one character on its line; an invalid
// descriptor when it cannot be opened, is not a terminal or refuses the settings.
unique_fd open_configured(const char* path, const uart_line& line,
                          std::chrono::nanoseconds* char_time);

// ---- reader thread (hal_uart_reader.cpp) -----------------------------------------------

// The body of the port's reader thread: waits for `go`, then serves the line until the
// thread is asked to stop.
void serve_port(uart_port& port);
// A new port is about to be served: the FIFO starts empty and nobody waits for room.
void reset_receive();
// The FIFO's reader has taken bytes: wakes the reader thread if it waits for room.
void room_made();

}  // namespace zq
