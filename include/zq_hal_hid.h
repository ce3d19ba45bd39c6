/* SPDX-License-Identifier: MIT */
/*
 * HID-POS transport of libzq_hidpos (inner layer): hidraw node, descriptor listener and
 * hot-plug monitor. One scanner per process.
 */
#ifndef ZQ_HAL_HID_H
#define ZQ_HAL_HID_H

#include <pthread.h>
#include <stdint.h>

#include "zq_export.h"

ZQ_EXTERN_C_BEGIN

/* Payload of one input report; the pointer is valid only during the call. */
typedef void (*hid_rcv_data_fun_t)(uint8_t* data, uint32_t length);
/* Connection change: state 1 connected, 0 disconnected. */
typedef void (*hid_state_fun_t)(void* param, uint8_t state);

/* Starts the listener and hot-plug threads and scans /dev/hidraw0..19. 0; -1 with errno
 * when either thread cannot be started (then neither runs). `unused` is accepted and
 * ignored. */
ZQ_API int32_t hal_hid_class_init(uint16_t vid, uint16_t pid, uint16_t unused);
/* Stops both threads and releases the scanner (reporting 0 if 1 was reported). 0. */
ZQ_API int32_t hal_hid_class_deinit(void);
ZQ_API int32_t hal_hid_class_rcv_data_fun_register(hid_rcv_data_fun_t function);
ZQ_API int32_t hal_hid_class_state_fun_register(void* param, hid_state_fun_t function);
/* Sends bytes in 64-byte reports (ID 0x09, up to 56 payload bytes each, byte 63 = 1 when
 * more follow). 0; -1 for null, 0 bytes, no scanner, or a report the node did not take
 * whole (a short or failed write: the rest of the frame is not sent). */
ZQ_API int32_t hal_hid_class_send(uint8_t* data, uint32_t length);
/* Timed read from the receive FIFO; 0 when no scanner is open. While the library is
 * initialised (zq_scanner_init), its scanner takes the received bytes on the reading
 * thread and the FIFO stays empty. */
ZQ_API int32_t hal_hid_class_rcv(uint8_t* buffer, uint32_t length, uint16_t timeout);
ZQ_API int32_t hal_hid_class_rcv_buf_clear(void);
ZQ_API int32_t hal_hid_class_rcv_buf_len(void);

/* ---- descriptor listener ------------------------------------------------------------ */

typedef void (*listen_fun_t)(void* param);

typedef struct listen_dev {
    int32_t iFd;             /* watched descriptor */
    listen_fun_t fListenFun; /* called when iFd is readable (or has an error); may be null */
    void* pListenParam;      /* passed to fListenFun */
} listen_dev_t;

/* The listener thread. */
ZQ_API extern pthread_t thread_listen;

/* Starts the listener thread; 0 or the thread library's error number. */
ZQ_API int32_t hal_listen_init(void);
/* Stops the listener thread and empties the table. 0. */
ZQ_API int32_t hal_listen_close(void);
/* Watches fd (at most 10 entries) at once; -1 for a negative fd or a full table,
 * otherwise 0 or the thread library's error number. */
ZQ_API int32_t hal_add_listen_dev(int32_t fd, listen_fun_t function, void* param);
/* Removes the first entry for fd; 0, or -1 when there is none. */
ZQ_API int32_t hal_sub_listen_dev(int32_t fd);

ZQ_EXTERN_C_END

#endif
