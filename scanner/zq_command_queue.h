// The send queue as the command exchange sees it (the queue lives with the context).
#pragma once

#include <cstdint>

namespace zq {

// Queues one frame; `ticket` names the wait its answer belongs to (0: nobody waits).
// 0, or -1 when refused: a length without a payload, library not initialised, transport
// not accepting, queue full, no memory.
int32_t queue_command(uint8_t cmd_type, uint8_t save_flag, const uint8_t* payload, uint32_t length,
                      uint64_t ticket);

}  // namespace zq
