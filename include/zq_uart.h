/* SPDX-License-Identifier: MIT */
/*
 * libzq_uart: the scanner on a serial line.
 *
 * Order: register the callbacks, zq_scanner_init, zq_scanner_uart_open, commands,
 * zq_scanner_uart_close, zq_scanner_deinit. The open before init is refused (ESHUTDOWN);
 * a close is harmless at any time. deinit leaves the port open but closed to commands
 * (the report is 0); a later init finding it open with its line up lets commands through
 * again and reports 1 on its thread before it returns. Commands are refused (-1 at once) while the
 * port is closed or its line is lost. The comm-state callback runs on the thread that
 * calls open (1, before commands are let through, so a command from inside it is refused)
 * or close (0). Decoded barcodes arrive on the library's callback thread. Closing the
 * port makes commands that are queued or waiting fail at once.
 *
 * A lost line (the port hangs up, reads end of file or fail, as when a USB serial scanner
 * is unplugged): the library closes the port at once, refuses commands, fails those that
 * wait for an answer, and reports 0 once on its callback thread. It then waits, without
 * polling, for the kernel to announce a device node of the same path, reopens it with the
 * same line settings, lets commands through and reports 1 on the callback thread.
 * zq_scanner_uart_close ends the wait.
 *
 * Received bytes are never dropped for lack of room: the library reads from the port only
 * what its 64 KiB buffer can take and leaves the rest to the kernel (and the line's flow
 * control) until it has room again.
 *
 * Differences from libzq_hidpos:
 *  - zq_scanner_set_en_prefix / _suffix: 0, 1 or 2 is sent as given; above 2 returns -1.
 *  - zq_scanner_set_prefix / _suffix: at most the first 10 bytes are sent.
 *  - zq_scanner_set_heartbeat_gap_time / _wait_ack_time: 0..2147483647, above: -1.
 *  - zq_scanner_scan_sw: 0 -> 00, 1 -> 01, 2 -> empty payload, above 2: -1.
 *  - zq_scanner_cmd_setcode_sw: 0 -> 00, 1 -> 01, any other value -> empty payload.
 *  - zq_scanner_reset sends an empty payload.
 */
#ifndef ZQ_UART_H
#define ZQ_UART_H

#include <stdint.h>

#include "zq_export.h"
#include "zq_scanner.h"

/*
 * Version of this library, fixed at compile time: the version of the header an application
 * was built with. The library reports its own through zq_scanner_get_version ("1.0.5[0]"),
 * its file name carries it (libzq_uart.so.1.0.5), and so do its pkg-config file and the
 * CMake package. ZQ_UART_VERSION is major * 10000 + minor * 100 + patch, for #if tests.
 */
#define ZQ_UART_VERSION_MAJOR 1
#define ZQ_UART_VERSION_MINOR 0
#define ZQ_UART_VERSION_PATCH 5
#define ZQ_UART_VERSION_STRING "1.0.5"
#define ZQ_UART_VERSION \
    (ZQ_UART_VERSION_MAJOR * 10000 + ZQ_UART_VERSION_MINOR * 100 + ZQ_UART_VERSION_PATCH)

ZQ_EXTERN_C_BEGIN

/* Open record, passed by value. */
typedef struct zq_uart_param {
    char ucDevPath[32];  /* device path, NUL-terminated within the 32 bytes (31 characters at
                            most; a longer path is refused, never cut: use a shorter link) */
    uint32_t uiBaud;     /* 1:600 2:1200 3:2400 4:4800 5:9600 7:19200 8:38400 9:57600 10:115200 */
    uint32_t uiDataBits; /* 0:5 1:6 2:7 3:8 */
    uint32_t uiStopBits; /* 0:1 2:2 */
    uint32_t uiParity;   /* 0:none 1:odd 2:even */
    uint32_t uiFlowCtrl; /* 0:none 1:RTS/CTS 2:XON/XOFF */
} zq_uart_param_t;

/*
 * Opens and configures the port (raw mode) and starts its reader. 0 on success; -1 for an
 * empty path, a path without a terminating 0 in its 32 bytes, a rejected code (EINVAL),
 * before zq_scanner_init (ESHUTDOWN), or a port that cannot be opened or configured (the
 * device must be a terminal; the system's error is passed on). The settings are read back
 * once set: a line whose driver holds other data bits, parity, stop bits, flow control or
 * speed than asked is refused (EINVAL) and put back as it was. Each speed code sets both
 * directions, whatever speed the port had before. The record is
 * checked and the new port opened before anything else changes: on -1 a port that was
 * open stays open and usable, and no callback runs. On success an earlier port is closed
 * (without a report of 0) and replaced.
 */
ZQ_API int32_t zq_scanner_uart_open(zq_uart_param_t param);
/*
 * Closes the port, or ends the wait for a lost one to come back; reports state 0 through
 * the comm-state callback (also when the port was not open or already lost). 0, at any
 * time, also before init; -1 only for a call from a lifecycle report (EDEADLK) or when
 * the process's zq_scanner_* names are the other library's (ENOTUNIQ).
 */
ZQ_API int32_t zq_scanner_uart_close(void);

ZQ_EXTERN_C_END

#endif
