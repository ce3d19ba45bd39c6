// Core of both libraries: context, send queue, worker threads and the operations that
// every command is built from.
#pragma once

#include <cstdint>

#include "include/zq_scanner.h"

namespace zq {

// Queues one command (payload copied). 0, or -1 when refused (library not initialised,
// transport not accepting, null payload with a length, no memory).
int32_t _zs_send_cmd_list(uint8_t cmd_type, uint8_t save_flag, const uint8_t* payload,
                          uint32_t length);
// Arms the reply wait for `awaited`, then queues the command (the wait is given up again
// when the command is refused). Arming first means an answer that comes back before the
// caller starts polling is still matched. 0, or -1 when refused.
int32_t queue_armed(uint8_t cmd_type, uint8_t save_flag, const uint8_t* payload, uint32_t length,
                    int32_t awaited);
// Polls the armed ACK wait for up to 800 ms. 0, or -1 on NACK or time-out.
int32_t _zs_cmd_c_wait_reply_ack();
// Polls the armed wait for up to 1000 ms for the SET reply that repeats `key`; copies the
// value, cut to `area_size`, to `area` and returns the number of bytes copied (at least 1),
// or -1.
int32_t _zs_cmd_c_wait_reply_param(const uint8_t* key, int32_t key_len, uint8_t* area,
                                   uint32_t area_size);

// One command in flight: queue + ACK wait under the command lock.
int32_t command_with_ack(uint8_t cmd_type, uint8_t save_flag, const uint8_t* payload,
                         uint32_t length);
// GET of `key` (3 bytes) + parameter wait under the command lock.
int32_t command_get_param(const uint8_t* key, uint8_t* area, uint32_t area_size);
// Holds the command lock for a sequence of several frames (e.g. a setting and its
// follow-up); the functions above must not be called while it is held by the same thread.
class command_lock {
  public:
    command_lock();
    ~command_lock();
    command_lock(const command_lock&) = delete;
    command_lock& operator=(const command_lock&) = delete;
};

// One step of the receive thread: fetch from the transport, parse one frame at the front
// of the accumulation buffer, drop what was consumed. Returns the bytes left, 0 when the
// buffer is empty, -1 when an incomplete frame waits for more bytes.
int32_t _zs_rcv_data_process();

// Transport hooks.
void raise_receive_signal();
// Empties the transport's FIFO (through `clear_fifo`) and the accumulation buffer, in step
// with the receive thread.
void reset_receive(void (*clear_fifo)());
// Calls the application's comm-state callback, if any.
void report_comm_state(uint8_t state);

}  // namespace zq
