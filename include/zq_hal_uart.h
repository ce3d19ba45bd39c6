/*
 * Serial port driver of libzq_uart (inner layer). One port per process.
 */
#ifndef ZQ_HAL_UART_H
#define ZQ_HAL_UART_H

#include <stdint.h>

#include "zq_export.h"

ZQ_EXTERN_C_BEGIN

/* Called on the serial reader thread once per chunk read; result ignored. */
typedef int32_t (*uart_rcv_data_fun_t)(uint8_t* data, int32_t length);

/*
 * Empties the FIFO, opens `path` (which must be a terminal device), sets raw mode with the
 * given line settings and starts the reader thread. An open port is closed first.
 * baud: 115200 57600 38400 19200 9600 4800 2400 1200 600 300, any other value keeps the
 * speed; data bits 5..8; stop bits 1, 2; parity N O E S (either case); flow 0 none,
 * 1 RTS/CTS, 2 XON/XOFF. 0 on success, -1 otherwise.
 */
ZQ_API int32_t hal_uart_init(const char* path, int32_t baud, uint8_t data_bits, uint8_t stop_bits,
                             char parity, uint8_t flow_ctrl);
/* Stops the reader thread and closes the port. Always 0. */
ZQ_API int32_t hal_uart_deinit(void);
/* 0; -1 for null. */
ZQ_API int32_t hal_uart_rcv_data_fun_register(uart_rcv_data_fun_t function);
/* Writes all bytes and waits until they are transmitted. 0; -1 for null, 0 bytes or no port. */
ZQ_API int32_t hal_uart_send(uint8_t* data, uint32_t length);
/* Timed read from the receive FIFO (timeout as for bf_fifo_flow_read_timeout). */
ZQ_API int32_t hal_uart_rcv(uint8_t* buffer, int32_t length, uint16_t timeout);
ZQ_API int32_t hal_uart_rcv_buf_clear(void);
ZQ_API int32_t hal_uart_rcv_buf_len(void);

ZQ_EXTERN_C_END

#endif
