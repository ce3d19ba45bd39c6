/* SPDX-License-Identifier: MIT */
/*
 * Base layer exported by both libraries: the byte flow FIFO and the log facade.
 *
 * bf_fifo_flow_t is a byte ring buffer over storage that the caller owns. It is safe
 * for one writing thread and one reading thread at the same time, and for
 * bf_fifo_flow_set_empty from a third thread. Full and empty are told apart by the
 * free count, so all `capacity` bytes can hold data.
 *
 * The log facade prints nothing: every entry point returns at once.
 */
#ifndef ZQ_BASE_H
#define ZQ_BASE_H

#include <stdint.h>

#include "zq_export.h"

ZQ_EXTERN_C_BEGIN

typedef struct bf_fifo_flow {
    uint8_t* pucBuf;     /* caller's storage, capacity bytes */
    uint32_t uiReadIdx;  /* next byte to read */
    uint32_t uiWriteIdx; /* next byte to write */
    uint32_t uiCapacity; /* storage size, at least 1 */
    uint32_t uiFreeLen;  /* bytes that can still be written */
    uint8_t ucBreak;     /* 1 = a running timed read stops early */
} bf_fifo_flow_t;

/* 0; -1 for a null FIFO, null storage or a zero capacity. */
ZQ_API int32_t bf_fifo_flow_init(bf_fifo_flow_t* fifo, uint8_t* storage, uint32_t capacity);
/* Discards the content; a null FIFO is ignored. */
ZQ_API void bf_fifo_flow_set_empty(bf_fifo_flow_t* fifo);
/* Free bytes / stored bytes; 0 for a null FIFO. */
ZQ_API int32_t bf_fifo_flow_get_free_len(bf_fifo_flow_t* fifo);
ZQ_API int32_t bf_fifo_flow_get_data_len(bf_fifo_flow_t* fifo);
/* 1 when the byte was stored, 0 when the FIFO is null or full. */
ZQ_API int32_t bf_fifo_flow_in(bf_fifo_flow_t* fifo, uint8_t byte);
/* Stores min(length, free) bytes and returns that count; the rest is dropped. */
ZQ_API int32_t bf_fifo_flow_write(bf_fifo_flow_t* fifo, const uint8_t* src, uint32_t length);
/* Takes min(length, stored) bytes and returns that count. */
ZQ_API int32_t bf_fifo_flow_read(bf_fifo_flow_t* fifo, uint8_t* dst, uint32_t length);
/*
 * Reads until `length` bytes are in, a break is requested, or the time runs out.
 * `timeout` counts half-milliseconds: each empty pass sleeps 1 ms and counts 2.
 * 0 means one attempt without sleeping. Returns the bytes taken.
 */
ZQ_API int32_t bf_fifo_flow_read_timeout(bf_fifo_flow_t* fifo, uint8_t* dst, uint32_t length,
                                         uint16_t timeout);
/* Ends a timed read that is running now (a break set before it starts is forgotten). */
ZQ_API void bf_fifo_flow_read_break(bf_fifo_flow_t* fifo);

/* Does nothing; kept for applications that call it. */
ZQ_API void bf_base_init(void);

/* Log facade: no output, no side effects. */
ZQ_API int32_t bf_printf(const char* format, ...);
ZQ_API int32_t bf_c2h_printf(const uint8_t* data, uint32_t count);
ZQ_API int32_t bf_w2h_printf(const uint16_t* data, uint32_t count);
ZQ_API void bf_printf_str(const char* text);
ZQ_API void bf_printf_hex(uint32_t value);
ZQ_API void bf_printf_dec(int32_t value);

ZQ_EXTERN_C_END

#endif
