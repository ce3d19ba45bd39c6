// SPDX-License-Identifier: MIT
// One serial port's driver: the open port, its reader thread, sends, the receive FIFO and
// the callbacks, all in one object. Drivers share nothing: several may run at once, each on
// its own port.
//
// The open port is one uart_port (hal_uart_port.h): its path and line settings, its
// descriptor, and the reader thread that feeds the FIFO or the receiver
// (hal_uart_reader.cpp). Opening, replacing and closing it are in hal_uart.cpp, sends in
// hal_uart_send.cpp.
//
// Locks, taken in this order: receiver_lock_ is held by the reader thread while it reads
// and hands bytes to a receiver; port_lock_ serialises open and close (the reader thread
// never takes it, unless a callback it runs opens or closes a port); send_lock_ keeps one
// frame at a time on the line and the descriptor open under a send; line_lock_ is held
// only briefly, so that the state of the line and the reader's wake-up are reached
// without waiting for a send. handler_lock_ only guards the line handler and its context.
//  - port_ is written holding port_lock_, send_lock_ and line_lock_: any one of them is
//    enough to read it.
//  - The port's descriptor and character time are written holding send_lock_ and
//    line_lock_: either is enough to read them. The reader thread, their only writer
//    while it runs, reads them without a lock.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "base/unique_fd.h"
#include "hal/serial/hal_uart_internal.h"
#include "include/zq_base.h"
#include "include/zq_hal_uart.h"

namespace zq {

class port_descriptor;
class transport_events;
struct uart_port;

class uart_driver {
  public:
    using line_handler_t = void (*)(void* context, uint8_t state);

    static constexpr uint32_t k_fifo_size = 65536;

    constexpr uart_driver() = default;
    // Closes the port and joins every reader thread the driver started. Not from a
    // callback of the driver itself.
    ~uart_driver();
    uart_driver(const uart_driver&) = delete;
    uart_driver& operator=(const uart_driver&) = delete;

    // ---- the port --------------------------------------------------------------------

    // Opens and configures `path` (a path of any length), then replaces the open port with
    // it. Nothing changes when the new port cannot be opened or configured: an earlier port
    // stays open and read. A speed not above 0, or one the port's driver refuses or cannot
    // reach exactly, fails with errno EINVAL, and the port's line is left as it was (see
    // uart_line). With `hold_reports`, a loss of the new port is not reported through the line
    // handler until release_reports(generation) (so that the opener can report the
    // connection first). Returns the port's generation (above 0), or -1.
    int64_t open(const char* path, const uart_line& line, bool hold_reports);
    // Lets the port of `generation`, if it is still the open one, report its line changes.
    void release_reports(int64_t generation);
    // Stops the reader thread (and its wait for a lost port) and closes the port. From a
    // callback on the reader thread it only asks that thread to end; it is joined by the
    // next open or close on another thread, or by the destructor.
    void close();
    // A port is open and its line has not been lost.
    bool line_up();
    // Writes all bytes and waits until they have left the port (the driver's output queue
    // is empty and, on a UART that reports it, its transmitter too), within a deadline of
    // twice the bytes' time on the line plus a margin. 0 when the frame was sent whole; -1
    // for null, no bytes, no open port, a lost line, or a frame that could not leave by its
    // deadline (what was not sent is discarded, so no piece of it joins a later frame).
    int32_t send(const uint8_t* data, uint32_t length);

    // Called on the reader thread, with no driver lock held, when the line of the open port
    // changes: 0 when it was lost (hung up, end of file, I/O error; its descriptor is
    // already closed, so sends fail at once), 1 when the device node came back and was
    // reopened with the same line settings. A call already running finishes with the
    // handler it started with. Null: none.
    void set_line_handler(line_handler_t handler, void* context);

    // While `receiver` is set, the reader thread hands each chunk it reads to
    // receiver->bytes_received(chunk, n) instead of writing it to the FIFO (the FIFO's room
    // then limits nothing, and the data function is not called), and waits for more bytes
    // at most the time that call returned (ms; -1 none), calling bytes_received(nullptr, 0)
    // when that time passes with no bytes. Each new receiver, and each new line, starts
    // with no time limit. Null: back to the FIFO.
    // Once this has returned, the earlier receiver is not called any more: it waits for a
    // call in progress to return (so the caller must not hold a lock that bytes_received
    // takes). Called from within bytes_received, the change takes effect after that call.
    void set_receiver(transport_events* receiver);

    // ---- what the exported hal_uart_* do (see zq_hal_uart.h) -------------------------

    int32_t init(const char* path, int32_t baud, uint8_t data_bits, uint8_t stop_bits, char parity,
                 uint8_t flow_ctrl);
    int32_t deinit();
    int32_t rcv_data_fun_register(uart_rcv_data_fun_t function);
    int32_t rcv(uint8_t* buffer, int32_t length, uint16_t timeout);
    int32_t rcv_buf_clear();
    int32_t rcv_buf_len();

  private:
    enum class reopen_result { reopened, failed, stopped };

    // hal_uart.cpp
    void reap_orphans();
    void close_port_locked();

    // hal_uart_reader.cpp
    void serve_port(uart_port& port);
    bool serve_line(uart_port& port);
    bool report_line(uart_port& port, uint8_t state);
    reopen_result reopen(uart_port& port);
    bool watch_for_return(uart_port& port);
    void publish_descriptor(uart_port& port, port_descriptor&& fd,
                            std::chrono::nanoseconds char_time);
    void close_descriptor(uart_port& port);
    void reset_receive();
    void room_made();

    std::mutex receiver_lock_;
    std::mutex port_lock_;
    std::mutex send_lock_;
    std::mutex line_lock_;
    std::mutex handler_lock_;

    uart_port* port_ = nullptr;
    int64_t generation_ = 0;  // port_lock_
    // Ports closed from their own reader thread (by a callback that the line handler or
    // the receiver ran): that thread cannot join itself, so the next open or close on
    // another thread joins it and frees the port. Linked through next_orphan.
    uart_port* orphans_ = nullptr;  // port_lock_

    line_handler_t line_handler_ = nullptr;  // handler_lock_
    void* line_context_ = nullptr;           // handler_lock_
    std::atomic<uart_rcv_data_fun_t> rcv_data_fun_{nullptr};
    // Written holding receiver_lock_ (or by the reader inside a call to it).
    std::atomic<transport_events*> receiver_{nullptr};
    // The thread inside a call to the receiver, while it is (0: none).
    std::atomic<pthread_t> receiving_thread_{0};

    std::atomic<bool> reader_waiting_{false};  // the reader waits for room in the FIFO
    bf_fifo_flow_t s_tHhcFifoFlow{};
    uint8_t s_ucHhcFifoFlowBuf[k_fifo_size]{};
};

// The driver behind libzq_uart's exported hal_uart_ functions and the calls of
// hal_uart_internal.h (zq_hal_uart_api.cpp); never destroyed.
uart_driver& default_uart_driver();

}  // namespace zq
