// The reply wait in two steps, for the core: a command arms the wait before its frame is
// queued, so an answer that comes back at once is matched, then polls it.
#pragma once

#include <cstdint>

namespace zq {

// Clears the stored reply length and awaits `cmd_type`.
void reply_wait_arm(int32_t cmd_type);
// Gives up an armed wait (the command was never queued).
void reply_wait_cancel();
// Polls the armed wait for up to `timeout_ms`: the payload bytes copied (0 with a
// capacity of 0), or -1 on a NACK during an ACK wait, on time-out, or for a capacity
// without a destination.
int32_t reply_wait_poll(uint8_t* dst, uint32_t capacity, uint32_t timeout_ms);

}  // namespace zq
