// SPDX-License-Identifier: MIT
// The line settings of a serial port, in the driver's plain values.
#pragma once

#include <cstdint>

namespace zq {

// Line settings in the driver's plain values (see hal_uart_init). `baud` is any speed in
// bits per second above 0: one that termios names is set through its B constant, any other
// as a number (termios2), and a port whose driver refuses it or takes another speed is not
// opened. With `keep_other_speeds` (what hal_uart_init does) only its ten speeds are set and
// any other value keeps the line's speed. With `exclusive` the port is taken for this line
// alone: an open of a port that another object of the process holds, or that another
// process took exclusively, fails with EBUSY (see port_descriptor).
struct uart_line {
    int32_t baud;
    uint8_t data_bits;
    uint8_t stop_bits;
    char parity;
    uint8_t flow;
    bool keep_other_speeds = false;
    bool exclusive = false;
};

}  // namespace zq
