// SPDX-License-Identifier: MIT
// A line as a scanner on an event loop sees it: what moves the bytes of one device. It
// reports to its scanner through line_events, always on the loop and with the context's
// lock held, as the scanner calls it: nothing of a line blocks, nothing waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "hal/zq_transport.h"

namespace zq {

class line_events {
  public:
    // Bytes read from the device, in order.
    virtual void line_bytes(const uint8_t* data, uint32_t length) = 0;
    // The device can take frames now (a scanner adopted, a lost serial line back), or it
    // cannot any more (gone, lost).
    virtual void line_state(bool up) = 0;

  protected:
    ~line_events() = default;
};

class line {
  public:
    virtual ~line() = default;

    // Starts reporting to `events`: the device is opened or looked for. 0, or -1 with
    // errno set (nothing is left open then). A device found at once is reported up before
    // this returns.
    virtual int32_t open(line_events& events) = 0;
    // Stops: nothing is reported once it has returned, and the device is let go.
    virtual void close() = 0;
    virtual bool up() const = 0;
    // The device node the line has open now, or "" when it has none.
    virtual std::string node() const = 0;

    // The limits of a partial frame of `frame_len` (0 while its head is incomplete).
    virtual partial_frame_limits partial_frame_ms(uint32_t frame_len) const = 0;
    // The pause to make after the wake, before a command frame (0: no wake).
    virtual std::chrono::microseconds wake_pause() const = 0;
    // Before a command frame that wake_pause() asks a pause for: writes what wakes the
    // scanner.
    virtual void wake() = 0;
    // Writes one whole frame. 0, or -1 when it could not be written whole.
    virtual int32_t write_frame(const uint8_t* data, uint32_t length) = 0;
};

}  // namespace zq
