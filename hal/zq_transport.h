// SPDX-License-Identifier: MIT
// The transport as a scanner object sees it: what moves bytes to and from one device. What
// a scanner object does its own way is its profile (scanner/zq_profile.h).
//
// A scanner object drives exactly one transport and receives its events through
// transport_events. The transport calls those on its own threads: received bytes on the
// thread that read them, in order; connection changes on the thread that found them (or
// inside start and stop, on the caller's).
#pragma once

#include <cstdint>

namespace zq {

// How long a partial frame may wait for the rest of its bytes before its first byte is
// taken for noise: `idle_ms` after the last bytes arrived, and `cap_ms` in all, counted
// from when it was first found incomplete.
struct partial_frame_limits {
    uint32_t idle_ms;
    uint32_t cap_ms;
};

// What a transport reports to the scanner object that drives it.
class transport_events {
  public:
    // Bytes read from the device, on the thread that read them, in order (none: only time
    // has passed). Returns how many ms the transport may wait for more bytes before it
    // calls again with none (a partial frame has a time limit), or -1 for no limit.
    virtual int32_t bytes_received(const uint8_t* data, uint32_t length) = 0;
    // Commands can pass now (1: a scanner was adopted, or its line came back) or cannot
    // any more (0: it went away, or the line was lost or closed). Never called with a
    // transport lock held that its reading thread or its send path takes.
    virtual void line_changed(uint8_t state) = 0;

  protected:
    ~transport_events() = default;
};

class transport {
  public:
    virtual ~transport() = default;

    // The limits of a partial frame of `frame_len` (0 while its head is incomplete).
    virtual partial_frame_limits partial_frame_ms(uint32_t frame_len) const = 0;

    // Starts what the transport starts with its scanner object and reports to `events`
    // from now on (a HID-POS scanner found attached is reported before it returns). 0; -1
    // with errno set when a part cannot start, and then nothing of it is left running.
    virtual int32_t start(transport_events& events) = 0;
    // Stops it: no event is reported once it has returned.
    virtual void stop() = 0;
    // Whether a command may be queued now.
    virtual bool accepts_commands() = 0;
    // Before each command frame: writes what wakes the scanner, if anything, and returns
    // the pause in ms to make before the frame.
    virtual uint32_t before_frame() = 0;
    // The pause before_frame() asks for now (0: it writes nothing either).
    virtual uint32_t wake_pause_ms() const { return 0; }
    // Writes one whole frame; frames from different threads never interleave. The bytes
    // written, or -1 when the frame could not be written whole.
    virtual int32_t send(const uint8_t* data, uint32_t length) = 0;
};

}  // namespace zq
