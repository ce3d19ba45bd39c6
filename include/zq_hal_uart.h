/* SPDX-License-Identifier: MIT */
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
 * Opens `path` (which must be a terminal device), sets raw mode with the given line
 * settings, then closes an open port, empties the FIFO and starts the reader thread.
 * baud: 115200 57600 38400 19200 9600 4800 2400 1200 600 300, any other value keeps the
 * speed; data bits 5..8; stop bits 1, 2; parity N O E S (either case); flow 0 none,
 * 1 RTS/CTS, 2 XON/XOFF. 0 on success; -1 otherwise, and then an open port is left as it
 * was.
 *
 * The reader reads only what the FIFO can take; when the FIFO is full it waits until
 * hal_uart_rcv or hal_uart_rcv_buf_clear makes room. When the line hangs up it closes the
 * port and waits for kernel uevents announcing the path's node again, then reopens it with
 * the same settings.
 */
ZQ_API int32_t hal_uart_init(const char* path, int32_t baud, uint8_t data_bits, uint8_t stop_bits,
                             char parity, uint8_t flow_ctrl);
/* Stops the reader thread (and its wait for a lost port) and closes the port. Always 0. */
ZQ_API int32_t hal_uart_deinit(void);
/* 0; -1 for null. */
ZQ_API int32_t hal_uart_rcv_data_fun_register(uart_rcv_data_fun_t function);
/*
 * Writes all bytes and waits until they have left the port, for at most twice their time
 * on the line plus 250 ms. 0; -1 for null, 0 bytes, no open port, a lost line, or bytes
 * that could not leave in time (the rest of them is discarded).
 */
ZQ_API int32_t hal_uart_send(uint8_t* data, uint32_t length);
/*
 * Timed read from the receive FIFO (timeout as for bf_fifo_flow_read_timeout); a reader
 * thread that waited for room resumes. While the library is initialised
 * (zq_scanner_init), its scanner takes the bytes read on the reader thread and the FIFO
 * stays empty.
 */
ZQ_API int32_t hal_uart_rcv(uint8_t* buffer, int32_t length, uint16_t timeout);
ZQ_API int32_t hal_uart_rcv_buf_clear(void);
ZQ_API int32_t hal_uart_rcv_buf_len(void);

ZQ_EXTERN_C_END

#endif
