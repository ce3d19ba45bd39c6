// The receive path: the receive thread and its step, which fetches bytes from the
// transport into the accumulation buffer, hands each complete frame to the protocol and
// drops what begins no frame.
//
// A frame at the front whose bytes have not all arrived is held while it may still be
// coming: until no bytes have arrived for the library's idle limit, or until its cap
// (counted from when it was first found incomplete) has passed, whichever comes first.
// A frame that keeps growing at a plausible rate thus gets through however long it is,
// and a stray head that promises bytes that never come is given up. A stray head cannot
// hold back the frames behind it either: once a complete frame with a good check byte
// waits behind the incomplete one, the front's first byte is dropped at once, and the
// rest of the stray head goes as noise, byte by byte, until that frame is at the front.
// The price: a long frame whose own data contain a complete good frame loses its head if
// that inner frame is whole while the outer one's tail has not yet arrived.
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>

#include "base/zq_debug.h"
#include "protocol/sc_link.h"
#include "scanner/zq_context.h"
#include "scanner/zq_library.h"
#include "scanner/zq_scanner_core.h"

namespace zq {
namespace {

using std::chrono::milliseconds;
using clock = std::chrono::steady_clock;

std::mutex s_rcv_lock;  // the accumulation buffer and its counters

// The look behind the front starts again (the buffer emptied).
void forget_behind(zq_scanner_cont_t& cont) {
    cont.uiBehindScan = 0;
    cont.uiGoodBehind = 0;
    cont.tBehindHeads.clear();
}

void clear_receive_locked() {
    auto& cont = s_tZqScannerCont;
    cont.uiRcvOff = 0;
    cont.uiRcvLen = 0;
    cont.tPartialSince.reset();
    cont.uiNoiseRun = 0;
    forget_behind(cont);
}

constexpr uint32_t head_of(uint64_t entry) {
    return static_cast<uint32_t>(entry);
}
constexpr uint32_t check_byte_of(uint64_t entry) {
    return static_cast<uint32_t>(entry >> 32);
}

// The buffer's bytes moved `by` places towards its start, the front to index 0: the look
// behind follows them, and forgets heads that are no longer behind the front.
void rebase_behind(zq_scanner_cont_t& cont, uint32_t by) {
    cont.uiBehindScan = cont.uiBehindScan > by ? cont.uiBehindScan - by : 0;
    cont.uiGoodBehind = cont.uiGoodBehind > by ? cont.uiGoodBehind - by : 0;
    auto& heads = cont.tBehindHeads;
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
bool good_frame_behind(zq_scanner_cont_t& cont) {
    const uint32_t front = cont.uiRcvOff;
    const uint32_t end = front + cont.uiRcvLen;
    const uint8_t* buf = cont.ucRcvBuf;
    if (cont.uiGoodBehind > front) return true;
    auto& heads = cont.tBehindHeads;
    while (!heads.empty() && check_byte_of(heads.front()) < end) {
        const uint64_t h = heads.front();
        std::pop_heap(heads.begin(), heads.end(), std::greater<>{});
        heads.pop_back();
        const uint32_t at = head_of(h);
        if (at > front &&
            peek_frame(buf + at, end - at, k_rcv_window).kind == frame_scan::complete) {
            cont.uiGoodBehind = at;
            return true;
        }
    }
    uint32_t at = std::max(cont.uiBehindScan, front + 1);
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
            cont.uiGoodBehind = at;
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
    cont.uiBehindScan = at;
    return found;
}

// Tells the debug log about a run of dropped bytes once it has ended.
void report_noise_run(zq_scanner_cont_t& cont) {
    if (cont.uiNoiseRun == 0) return;
    debug::print(debug::k_events, "dropped %u bytes that began no frame", cont.uiNoiseRun);
    cont.uiNoiseRun = 0;
}

}  // namespace

void reset_receive(void (*clear_fifo)()) {
    std::lock_guard lock(s_rcv_lock);
    if (clear_fifo != nullptr) clear_fifo();
    clear_receive_locked();
}

void raise_receive_signal() {
    s_tZqScannerCont.tRcvSignal.raise();
}

int32_t _zs_rcv_data_process() {
    auto& cont = s_tZqScannerCont;
    std::lock_guard lock(s_rcv_lock);
    if (cont.uiRcvOff > k_rcv_window) {
        std::memmove(cont.ucRcvBuf, cont.ucRcvBuf + cont.uiRcvOff, cont.uiRcvLen);
        rebase_behind(cont, cont.uiRcvOff);
        cont.uiRcvOff = 0;
    }
    uint8_t* data = cont.ucRcvBuf + cont.uiRcvOff;
    const uint32_t n = transport::receive(data + cont.uiRcvLen, k_rcv_window - cont.uiRcvLen);
    cont.uiRcvLen = std::min(cont.uiRcvLen + n, k_rcv_window);
    if (cont.uiRcvLen == 0) {
        report_noise_run(cont);
        clear_receive_locked();
        return 0;
    }
    const scan_result r = scan_frame(data, cont.uiRcvLen, k_rcv_window);
    uint32_t drop = 1;  // noise, or a bad check byte: one byte, then look again
    if (r.kind == frame_scan::complete) {
        report_noise_run(cont);
        drop = r.frame_len + 1;
    } else if (r.kind == frame_scan::bad_check) {
        debug::print(debug::k_events, "bad check byte in a frame of length %u: one byte dropped",
                     r.frame_len);
    } else if (r.kind == frame_scan::noise) {
        ++cont.uiNoiseRun;
    } else if (r.frame_len != 0 && good_frame_behind(cont)) {
        debug::print(debug::k_events,
                     "a good frame waits behind a partial frame (length %u): one byte dropped",
                     r.frame_len);
    } else {
        // A partial frame waits while its bytes keep coming, up to its cap; see the top.
        const auto now = clock::now();
        if (!cont.tPartialSince) {
            cont.tPartialSince = now;
            cont.tPartialGrew = now;
        } else if (n != 0) {
            cont.tPartialGrew = now;
        }
        const partial_frame_limits limits = k_library.partial_frame_ms(r.frame_len);
        cont.tPartialDeadline = std::min(*cont.tPartialSince + milliseconds(limits.cap_ms),
                                         cont.tPartialGrew + milliseconds(limits.idle_ms));
        if (now < cont.tPartialDeadline) return -1;
        debug::print(debug::k_events,
                     "resync: a partial frame (length %u) waited its time out, one byte dropped",
                     r.frame_len);
    }
    cont.tPartialSince.reset();
    drop = std::min(drop, cont.uiRcvLen);
    cont.uiRcvOff += drop;
    cont.uiRcvLen -= drop;
    if (cont.uiRcvLen == 0) {
        cont.uiRcvOff = 0;
        forget_behind(cont);
    }
    return static_cast<int32_t>(cont.uiRcvLen);
}

void _zs_rcv_process_thread() {
    pthread_setname_np(pthread_self(), "zq_rcv");
    auto& cont = s_tZqScannerCont;
    for (;;) {
        const int32_t left = _zs_rcv_data_process();
        if (left == 0) {
            if (!cont.tRcvSignal.wait()) return;
        } else if (left < 0) {
            // An incomplete frame: more bytes, or its time limit, end the wait.
            clock::time_point deadline;
            {
                std::lock_guard lock(s_rcv_lock);
                deadline = cont.tPartialDeadline;
            }
            if (!cont.tRcvSignal.wait_until(deadline)) return;
        } else if (cont.tRcvSignal.stopping()) {
            return;
        }
    }
}

}  // namespace zq
