// The receive path: the receive thread and its step, which fetches bytes from the
// transport into the accumulation buffer, hands each complete frame to the protocol and
// drops what begins no frame.
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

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

void clear_receive_locked() {
    auto& cont = s_tZqScannerCont;
    cont.uiRcvOff = 0;
    cont.uiRcvLen = 0;
    cont.tPartialSince.reset();
    cont.uiNoiseRun = 0;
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
    } else {
        // A partial frame may wait for its bytes as long as the transport needs to bring
        // a frame of its length; after that its first byte is taken for noise.
        const auto now = clock::now();
        if (!cont.tPartialSince) cont.tPartialSince = now;
        cont.tPartialDeadline =
            *cont.tPartialSince + milliseconds(k_library.partial_frame_ms(r.frame_len));
        if (now < cont.tPartialDeadline) return -1;
        debug::print(debug::k_events,
                     "resync: a partial frame (length %u) waited its time out, one byte dropped",
                     r.frame_len);
    }
    cont.tPartialSince.reset();
    drop = std::min(drop, cont.uiRcvLen);
    cont.uiRcvOff += drop;
    cont.uiRcvLen -= drop;
    if (cont.uiRcvLen == 0) cont.uiRcvOff = 0;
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
