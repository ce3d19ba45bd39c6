// The line settings of a serial port, in the driver's plain values.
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

}  // namespace zq
