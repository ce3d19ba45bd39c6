// Core of both libraries as the commands and the per-library units see it: the command
// exchange, the receive step and the transport hooks.
#pragma once

#include <cerrno>
#include <cstdint>

#include "include/zq_scanner.h"

namespace zq {

// Every -1 of the API says why through errno (the table is in zq_scanner.h). Set where
// the failure is found; success leaves errno alone.
inline constexpr int k_errno_not_initialised = ESHUTDOWN;
inline int32_t refuse(int error) {
    errno = error;
    return -1;
}

// ---- command exchange (zq_command.cpp) ---------------------------------------------------

// Most frames that may wait in the send queue; a command beyond them is refused.
inline constexpr uint32_t k_send_queue_max = 256;

// Queues one command without waiting for its answer (payload copied), in its turn on the
// command channel. The scanner's answer to it is still expected for its usual answer time,
// and taken by nobody else. 0, or -1 when refused
// (library not initialised, transport not accepting, queue full, no memory).
int32_t _zs_send_cmd_list(uint8_t cmd_type, uint8_t save_flag, const uint8_t* payload,
                          uint32_t length);
// Queues a command and waits up to 800 ms for its ACK. 0, or -1 when refused, on a NACK,
// on time-out, when its frame could not be written, or when the library state ends.
int32_t command_with_ack(uint8_t cmd_type, uint8_t save_flag, const uint8_t* payload,
                         uint32_t length);
// GET of `key` (3 bytes); waits up to 1000 ms for the SET reply that repeats the key and
// copies its value, cut to `area_size`, to `area`: the bytes copied (at least 1), or -1.
int32_t command_get_param(const uint8_t* key, uint8_t* area, uint32_t area_size);
// Holds the command channel for a sequence of frames (a setting and its follow-up). Threads
// are served in the order they asked for the channel; the functions above may be called by
// the thread that holds it.
class command_lock {
  public:
    command_lock();
    ~command_lock();
    command_lock(const command_lock&) = delete;
    command_lock& operator=(const command_lock&) = delete;
};

// ---- receive path (zq_receive.cpp) and lifecycle (zq_scanner.cpp) -------------------

// One step of the receive thread: fetch from the transport, look at the frame at the
// front of the accumulation buffer, drop what was consumed. Returns the bytes left, 0
// when the buffer is empty, -1 when an incomplete frame waits for more bytes.
int32_t _zs_rcv_data_process();

// Transport hooks.
void raise_receive_signal();
// Empties the transport's FIFO (through `clear_fifo`) and the accumulation buffer, in step
// with the receive thread.
void reset_receive(void (*clear_fifo)());
// Reports a connection state to the application: on the calling thread inside a
// lifecycle call, otherwise through the callback thread. Reports reach the application in
// the order they were made; one overtaken by a later report is dropped.
void report_comm_state(uint8_t state);
// The same, but only when `state` differs from what the application heard last.
void report_comm_state_change(uint8_t state);
// The transport lost its device: commands waiting for an answer, and those queued, fail
// at once.
void transport_lost();

}  // namespace zq
