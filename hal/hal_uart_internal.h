// The serial driver as the rest of libzq_uart sees it: the calls on the process's default
// driver (hal_uart_driver.h), whose port the exported hal_uart_ functions serve as well.
#pragma once

#include <cstdint>

namespace zq {

// Line settings in the driver's plain values (see hal_uart_init).
struct uart_line {
    int32_t baud;
    uint8_t data_bits;
    uint8_t stop_bits;
    char parity;
    uint8_t flow;
};

// Opens and configures `path`, then replaces the open port with it. Nothing changes when
// the new port cannot be opened or configured: an earlier port stays open and read.
// With `hold_reports`, a loss of the new port is not reported through the line function
// until uart_release_reports(generation) (so that the opener can report the connection
// first). Returns the port's generation (above 0), or -1.
int64_t uart_open(const char* path, const uart_line& line, bool hold_reports);
// Lets the port of `generation`, if it is still the open one, report its line changes.
void uart_release_reports(int64_t generation);

// Called on the serial reader thread, with no driver lock held, when the line of the open
// port changes: 0 when it was lost (hung up, end of file, I/O error; its descriptor is
// already closed, so sends fail at once), 1 when the device node came back and was
// reopened with the same line settings. The port's watch for its node ends with
// hal_uart_deinit or the next open.
using uart_line_fun_t = void (*)(uint8_t state);
void uart_line_fun_register(uart_line_fun_t function);

// A port is open and its line has not been lost.
bool uart_line_up();

// Writes all bytes and waits until they have left the port (the driver's output queue is
// empty and, on a UART that reports it, its transmitter too), within a deadline of twice
// the bytes' time on the line plus a margin. 0 when the frame was sent whole; -1 for null,
// no bytes, no open port, a lost line, or a frame that could not leave by its deadline
// (what was not sent is discarded, so no piece of it joins a later frame).
int32_t uart_send(const uint8_t* data, uint32_t length);

}  // namespace zq
