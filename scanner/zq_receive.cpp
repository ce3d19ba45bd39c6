// SPDX-License-Identifier: MIT
// The receive buffer's steps (see zq_receive.h).
#include "scanner/zq_receive.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <new>

#include "base/zq_debug.h"

namespace zq {
namespace {

using std::chrono::milliseconds;

constexpr uint32_t head_of(uint64_t entry) {
    return static_cast<uint32_t>(entry);
}
constexpr uint32_t check_byte_of(uint64_t entry) {
    return static_cast<uint32_t>(entry >> 32);
}

}  // namespace

receive_buffer::receive_buffer(scan_fn scan, limits_fn limits)
    : scan_(std::move(scan)), limits_(std::move(limits)) {}

void receive_buffer::reserve(uint32_t size) {
    constexpr size_t k_first = 256;
    constexpr size_t k_most = 2 * size_t{k_rcv_window};
    if (size <= ucRcvBuf.size()) return;
    size_t grown = std::max(ucRcvBuf.size(), k_first);
    while (grown < size) grown *= 2;
    ucRcvBuf.resize(std::min(grown, k_most));
}

// The look behind the front starts again (the buffer emptied).
void receive_buffer::forget_behind() {
    uiBehindScan = 0;
    uiGoodBehind = 0;
    tBehindHeads.clear();
}

void receive_buffer::clear() {
    uiRcvOff = 0;
    uiRcvLen = 0;
    tPartialSince.reset();
    uiNoiseRun = 0;
    forget_behind();
}

// The buffer's bytes moved `by` places towards its start, the front to index 0: the look
// behind follows them, and forgets heads that are no longer behind the front.
void receive_buffer::rebase_behind(uint32_t by) {
    uiBehindScan = uiBehindScan > by ? uiBehindScan - by : 0;
    uiGoodBehind = uiGoodBehind > by ? uiGoodBehind - by : 0;
    auto& heads = tBehindHeads;
    std::erase_if(heads, [by](uint64_t h) { return head_of(h) <= by; });
    const uint64_t shift = (uint64_t{by} << 32) | by;
    for (auto& h : heads) h -= shift;
    std::make_heap(heads.begin(), heads.end(), std::greater<>{});
}

// Whether a complete frame with a good check byte lies behind the incomplete frame at the
// front. Each byte is looked at once as a possible frame start, and each head whose frame
// was still arriving is checked once more when its check byte has come, so the look costs
// no more than reading the bytes and the check of each frame found. Without memory for
// the heads the look stops where it is, and the time limits alone apply.
bool receive_buffer::good_frame_behind() {
    const uint32_t front = uiRcvOff;
    const uint32_t end = front + uiRcvLen;
    const uint8_t* buf = ucRcvBuf.data();
    if (uiGoodBehind > front) return true;
    auto& heads = tBehindHeads;
    while (!heads.empty() && check_byte_of(heads.front()) < end) {
        const uint64_t h = heads.front();
        std::pop_heap(heads.begin(), heads.end(), std::greater<>{});
        heads.pop_back();
        const uint32_t at = head_of(h);
        if (at > front &&
            peek_frame(buf + at, end - at, k_rcv_window).kind == frame_scan::complete) {
            uiGoodBehind = at;
            return true;
        }
    }
    uint32_t at = std::max(uiBehindScan, front + 1);
    bool found = false;
    while (at < end && !found) {
        const void* head = std::memchr(buf + at, k_frame_head0, end - at);
        if (head == nullptr) {
            at = end;
            break;
        }
        at = static_cast<uint32_t>(static_cast<const uint8_t*>(head) - buf);
        const scan_result r = peek_frame(buf + at, end - at, k_rcv_window);
        if (r.kind == frame_scan::incomplete && r.frame_len == 0) break;  // its head is coming
        if (r.kind == frame_scan::complete) {
            uiGoodBehind = at;
            found = true;
        } else if (r.kind == frame_scan::incomplete) {
            try {
                heads.push_back((uint64_t{at + r.frame_len} << 32) | at);
            } catch (const std::bad_alloc&) {
                break;
            }
            std::push_heap(heads.begin(), heads.end(), std::greater<>{});
        }
        ++at;
    }
    uiBehindScan = at;
    return found;
}

// Tells the debug log about a run of dropped bytes once it has ended.
void receive_buffer::report_noise_run() {
    if (uiNoiseRun == 0) return;
    debug::print(debug::k_events, "dropped %u bytes that began no frame", uiNoiseRun);
    uiNoiseRun = 0;
}

int32_t receive_buffer::step(uint32_t appended) {
    const uint32_t n = std::min(appended, room());
    uiRcvLen += n;
    if (uiRcvLen == 0) {
        report_noise_run();
        clear();
        return 0;
    }
    uint8_t* data = ucRcvBuf.data() + uiRcvOff;
    const scan_result r = scan_(data, uiRcvLen, k_rcv_window);
    uint32_t drop = 1;  // noise, or a bad check byte: one byte, then look again
    if (r.kind == frame_scan::complete) {
        report_noise_run();
        drop = r.frame_len + 1;
    } else if (r.kind == frame_scan::bad_check) {
        debug::print(debug::k_events, "bad check byte in a frame of length %u: one byte dropped",
                     r.frame_len);
    } else if (r.kind == frame_scan::noise) {
        ++uiNoiseRun;
    } else if (r.frame_len != 0 && good_frame_behind()) {
        debug::print(debug::k_events,
                     "a good frame waits behind a partial frame (length %u): one byte dropped",
                     r.frame_len);
    } else {
        // A partial frame waits while its bytes keep coming, up to its cap; see the header.
        const auto now = clock::now();
        if (!tPartialSince) {
            tPartialSince = now;
            tPartialGrew = now;
        } else if (n != 0) {
            tPartialGrew = now;
        }
        const partial_frame_limits limits = limits_(r.frame_len);
        tPartialDeadline = std::min(*tPartialSince + milliseconds(limits.cap_ms),
                                    tPartialGrew + milliseconds(limits.idle_ms));
        if (now < tPartialDeadline) return -1;
        debug::print(debug::k_events,
                     "resync: a partial frame (length %u) waited its time out, one byte dropped",
                     r.frame_len);
    }
    tPartialSince.reset();
    drop = std::min(drop, uiRcvLen);
    uiRcvOff += drop;
    uiRcvLen -= drop;
    if (uiRcvLen == 0) {
        uiRcvOff = 0;
        forget_behind();
    } else if (uiRcvOff > k_rcv_window) {
        // Moved to the front here, so tail() always has room() bytes behind it.
        std::memmove(ucRcvBuf.data(), ucRcvBuf.data() + uiRcvOff, uiRcvLen);
        rebase_behind(uiRcvOff);
        uiRcvOff = 0;
    }
    return static_cast<int32_t>(uiRcvLen);
}

int32_t receive_buffer::take(const uint8_t* data, uint32_t length) {
    int32_t left = 0;
    do {
        const uint32_t n = std::min(length, room());
        if (n != 0) {
            reserve(uiRcvOff + uiRcvLen + n);
            std::memcpy(ucRcvBuf.data() + uiRcvOff + uiRcvLen, data, n);
        }
        data += n;
        length -= n;
        left = step(n);
        if (n == 0 && left < 0) {
            // A full buffer always holds a whole frame at its front: not reached.
            debug::print(debug::k_events, "%u received bytes dropped: no room", length);
            break;
        }
        // Bytes that arrived as one chunk count as one arrival: further looks take no
        // new bytes until the buffer waits or the chunk is used up.
        while (left > 0 && (length == 0 || room() == 0)) left = step(0);
    } while (length != 0);
    if (left >= 0) return -1;
    const auto wait = tPartialDeadline - clock::now();
    const auto ms = std::chrono::ceil<milliseconds>(wait).count();
    return static_cast<int32_t>(std::clamp<int64_t>(ms, 0, INT32_MAX));
}

}  // namespace zq
