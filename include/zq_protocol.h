/* SPDX-License-Identifier: MIT */
/*
 * Command protocol exported by both libraries.
 *
 * Frame on the wire: 99 DD, save flag, command type, frame length L (4 bytes, most
 * significant first, = 8 + payload length), payload, and a check byte that is the XOR
 * of the L bytes in front of it. A frame occupies L + 1 bytes.
 *
 * These entry points are the library's inner layer; applications normally use the
 * zq_scanner_ functions instead.
 */
#ifndef ZQ_PROTOCOL_H
#define ZQ_PROTOCOL_H

#include <stdint.h>

#include "zq_export.h"

ZQ_EXTERN_C_BEGIN

enum {
    SC_CMD_ACK = 0,
    SC_CMD_NACK = 1,
    SC_CMD_GET = 2,
    SC_CMD_SET = 3,
    SC_CMD_DECODE_START = 4,
    SC_CMD_DECODE_STOP = 5,
    SC_CMD_DECODE_DATA = 6,
    SC_CMD_RESET = 9,
    SC_CMD_PLAY_BEEP = 13,
    SC_CMD_SETCODE_SW = 14,
    SC_CMD_SCAN_SW = 15,
    SC_CMD_HEARTBEAT = 16,
    SC_CMD_NO_TIME_DECODE_START = 17
};

/* Receives the type byte, the decoded data (followed by a 0 byte) and its length. */
typedef int32_t (*setcode_decode_data_fun_t)(uint8_t type, uint8_t* data, int32_t length);

/* Clears the protocol context (drops the decode-data function); returns 0. */
ZQ_API int32_t setcode_cmd_init(void);
/* 0; -1 for null (the previous function stays). */
ZQ_API int32_t setcode_cmd_decode_data_fun_register(setcode_decode_data_fun_t function);
/*
 * Builds one frame and hands it to the transport. 0 when handed over; -1 when refused
 * (a payload length with a null payload, a payload of 4088 bytes or more, a command
 * type of 255 or more). Transport failures are not reported.
 */
ZQ_API int32_t setcode_cmd_cmd_c_send(uint32_t cmd_type, uint8_t save_flag, const uint8_t* payload,
                                      uint32_t payload_len);
/*
 * Looks at the frame that would begin at bytes[0]. Returns L + 1 after dispatching a
 * good frame, 9 for a bad check byte, 0 when no frame begins there (also for a frame
 * length below 8), -1 while a frame may still be arriving.
 */
ZQ_API int32_t setcode_cmd_cmd_c_process(uint8_t* bytes, uint32_t count);
/* Dispatches one verified frame of frame length L (>= 8, L + 1 bytes readable). */
ZQ_API int32_t setcode_cmd_cmd_c_manage(uint8_t* frame, uint32_t frame_len);
/*
 * Arms the reply wait for `cmd_type` and polls it for up to `timeout_ms`. Returns the
 * payload bytes copied (0 when capacity is 0), or -1 on NACK, time-out, or a capacity
 * without a destination.
 */
ZQ_API int32_t setcode_cmd_cmd_c_wait_reply(int32_t cmd_type, uint8_t* dst, uint32_t capacity,
                                            uint32_t timeout_ms);
/* The stored payload of the last dispatched frame (same address for the library's life). */
ZQ_API uint8_t* setcode_cmd_cmd_c_get_wait_reply_data(void);
ZQ_API int32_t setcode_cmd_cmd_c_get_wait_reply_len(void);
/* Always 0. */
ZQ_API int32_t setcode_cmd_cmd_c_is_busying(void);

ZQ_EXTERN_C_END

#endif
