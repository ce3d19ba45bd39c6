// SPDX-License-Identifier: MIT
// The receive buffer of one scanner: received bytes accumulate here, each complete frame at
// the front is handed to the protocol, and what begins no frame is dropped.
//
// A frame at the front whose bytes have not all arrived is held while it may still be
// coming: until no bytes have arrived for the transport's idle limit, or until its cap
// (counted from when it was first found incomplete) has passed, whichever comes first.
// A frame that keeps growing at a plausible rate thus gets through however long it is,
// and a stray head that promises bytes that never come is given up. A stray head cannot
// hold back the frames behind it either: once a complete frame with a good check byte
// waits behind the incomplete one, the front's first byte is dropped at once, and the
// rest of the stray head goes as noise, byte by byte, until that frame is at the front.
// The price: a long frame whose own data contain a complete good frame loses its head if
// that inner frame is whole while the outer one's tail has not yet arrived.
//
// Not thread-safe: its owner serialises every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "hal/zq_transport.h"
#include "protocol/sc_link.h"

namespace zq {

inline constexpr uint32_t k_rcv_window = 65536;  // bytes the accumulation buffer holds

class receive_buffer {
  public:
    using clock = std::chrono::steady_clock;
    using limits_fn = std::function<partial_frame_limits(uint32_t frame_len)>;
    // A complete frame at the front is handed to `dispatch` (the protocol's scan).
    using scan_fn = std::function<scan_result(uint8_t* bytes, uint32_t count, uint32_t window)>;

    receive_buffer(scan_fn scan, limits_fn limits);

    // Where received bytes are appended, and how many fit now (room() bytes may be
    // written there).
    uint8_t* tail() {
        reserve(uiRcvOff + uiRcvLen + room());
        return ucRcvBuf.data() + uiRcvOff + uiRcvLen;
    }
    uint32_t room() const { return k_rcv_window - uiRcvLen; }

    // One look at the front after `appended` bytes were written at tail(): hands on a
    // complete frame, drops noise, or holds a partial frame. Returns the bytes left, 0 when
    // the buffer is empty, -1 when an incomplete frame waits for more bytes (until
    // partial_deadline()).
    int32_t step(uint32_t appended);
    // Appends what fits of `data` and steps until the buffer waits or is empty, as often
    // as it takes to take all of `data` (none: only time has passed). Returns the ms until
    // a partial frame's time runs out, or -1 when no frame waits.
    int32_t take(const uint8_t* data, uint32_t length);

    clock::time_point partial_deadline() const { return tPartialDeadline; }
    // Forgets every byte received.
    void clear();

  private:
    // The buffer grows as bytes arrive, to two windows at most (a scanner that sends only
    // short frames never has a long buffer).
    void reserve(uint32_t size);
    void forget_behind();
    void rebase_behind(uint32_t by);
    bool good_frame_behind();
    void report_noise_run();

    scan_fn scan_;
    limits_fn limits_;
    // Received bytes not yet consumed are ucRcvBuf[uiRcvOff, uiRcvOff + uiRcvLen). Dropping
    // bytes advances the offset; the rest moves to the front only once more than a window's
    // worth has been dropped, so the receive path stays linear in the bytes received.
    std::vector<uint8_t> ucRcvBuf;
    uint32_t uiRcvOff = 0;
    uint32_t uiRcvLen = 0;
    // Since when the frame at the front has been incomplete, when bytes last arrived while
    // it was, and until when it may stay so.
    std::optional<clock::time_point> tPartialSince;
    clock::time_point tPartialGrew;
    clock::time_point tPartialDeadline;
    // The look behind an incomplete frame for a good one, in indices of ucRcvBuf: bytes
    // before uiBehindScan have been looked at as frame starts; a frame found good starts
    // at uiGoodBehind (0: none found); tBehindHeads holds the heads looked at whose frames
    // had not all arrived, as (index of the check byte << 32) | index of the head, the
    // first to complete on top.
    uint32_t uiBehindScan = 0;
    uint32_t uiGoodBehind = 0;
    std::vector<uint64_t> tBehindHeads;
    uint32_t uiNoiseRun = 0;  // bytes dropped since the last frame, for the debug log
};

}  // namespace zq
