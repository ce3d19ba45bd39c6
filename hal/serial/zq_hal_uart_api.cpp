// SPDX-License-Identifier: MIT
// The exported hal_uart_ functions (include/zq_hal_uart.h): each acts on the library's
// default serial driver, the one its scanner's serial transport drives.
#include "hal/serial/hal_uart_driver.h"
#include "include/zq_hal_uart.h"

namespace zq {
namespace {

// Holds the default driver without ever destroying it: callers may reach it until the
// process has ended (from other libraries' destructors too), and its reader thread may
// still run at exit. Constant-initialised, so it is there before any constructor runs.
union default_holder {
    constexpr default_holder() : driver() {}
    ~default_holder() {}
    uart_driver driver;
};

constinit default_holder s_default;

}  // namespace

uart_driver& default_uart_driver() {
    return s_default.driver;
}

}  // namespace zq

extern "C" {

int32_t hal_uart_init(const char* path, int32_t baud, uint8_t data_bits, uint8_t stop_bits,
                      char parity, uint8_t flow_ctrl) {
    return zq::default_uart_driver().init(path, baud, data_bits, stop_bits, parity, flow_ctrl);
}

int32_t hal_uart_deinit(void) {
    return zq::default_uart_driver().deinit();
}

int32_t hal_uart_rcv_data_fun_register(uart_rcv_data_fun_t function) {
    return zq::default_uart_driver().rcv_data_fun_register(function);
}

int32_t hal_uart_send(uint8_t* data, uint32_t length) {
    return zq::default_uart_driver().send(data, length);
}

int32_t hal_uart_rcv(uint8_t* buffer, int32_t length, uint16_t timeout) {
    return zq::default_uart_driver().rcv(buffer, length, timeout);
}

int32_t hal_uart_rcv_buf_clear(void) {
    return zq::default_uart_driver().rcv_buf_clear();
}

int32_t hal_uart_rcv_buf_len(void) {
    return zq::default_uart_driver().rcv_buf_len();
}

}  // extern "C"
