// SPDX-License-Identifier: MIT
// What the protocol layer needs from the transport below it, and the one frame parse that
// the core's receive step and the exported parser share.
//
// A session writes its frames through the frame_link it is given; the protocol calls
// nothing else of the transport, so the protocol never reaches up into the core.
#pragma once

#include <cstdint>

#include "include/zq_protocol.h"

namespace zq {

// Where a session's frames go.
class frame_link {
  public:
    // Writes one whole frame; frames from different threads never interleave. The number
    // of bytes written, or -1 when the frame could not be written whole.
    virtual int32_t send(const uint8_t* data, uint32_t length) = 0;

  protected:
    frame_link() = default;
    frame_link(const frame_link&) = default;
    frame_link& operator=(const frame_link&) = default;
    ~frame_link() = default;
};

inline constexpr uint32_t k_frame_head_len = 8;
inline constexpr uint8_t k_frame_head0 = 0x99;  // the first byte of every frame

// What begins at the front of a receive buffer.
enum class frame_scan {
    complete,    // a good frame of `frame_len` (+ 1 check byte); already dispatched
    bad_check,   // a whole frame whose check byte does not match
    noise,       // no frame can begin at the first byte
    incomplete,  // a frame may be beginning; more bytes are needed
};

struct scan_result {
    frame_scan kind;
    uint32_t frame_len;  // the declared frame length once the head is complete, else 0
};

// Builds one frame (its head, the payload and the check byte) and writes it to `link`.
// The link's result, or -1 for a refused argument (a payload length without a payload, a
// payload of 4088 bytes or more, a command type of 255 or more).
int32_t write_frame(frame_link& link, uint32_t cmd_type, uint8_t save_flag, const uint8_t* payload,
                    uint32_t payload_len);

// What the bytes at the front of a receive buffer begin, without acting on it.
// A declared length whose frame could never fit `window` bytes is noise: waiting for it
// would only hold back every later frame.
scan_result peek_frame(const uint8_t* bytes, uint32_t count, uint32_t window);

}  // namespace zq
