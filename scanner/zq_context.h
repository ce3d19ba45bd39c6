// The library's context, shared by the lifecycle (zq_scanner.cpp) and the receive path
// (zq_receive.cpp): the send queue, the worker threads and their signals, and the
// accumulation buffer of received bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "scanner/zq_list.h"
#include "scanner/zq_wake_signal.h"

namespace zq {

inline constexpr uint32_t k_rcv_window = 65536;  // bytes the accumulation buffer holds

struct cmd_node_t {
    list_node tNode;  // first member: the node and its link share one address
    std::unique_ptr<uint8_t[]> pucData;
    uint32_t uiDataLen;
    uint8_t ucCmdType;
    uint8_t ucSaveFlag;
    uint64_t ulTicket;  // the wait its answer belongs to, 0 for none
};
static_assert(offsetof(cmd_node_t, tNode) == 0);

inline cmd_node_t* node_of(list_node* link) {
    return reinterpret_cast<cmd_node_t*>(link);
}

struct zq_scanner_cont_t {
    list_node tCmdList;
    uint32_t uiCmdCount;  // nodes in tCmdList
    wake_signal tRcvSignal;
    wake_signal tSendSignal;
    std::thread tRcvThread;
    std::thread tSendThread;
    // Received bytes not yet consumed are ucRcvBuf[uiRcvOff, uiRcvOff + uiRcvLen). Dropping
    // bytes advances the offset; the rest moves to the front only once more than a window's
    // worth has been dropped, so the receive path stays linear in the bytes received.
    uint8_t ucRcvBuf[2 * k_rcv_window];
    uint32_t uiRcvOff;
    uint32_t uiRcvLen;
    // Since when the frame at the front has been incomplete, when bytes last arrived while
    // it was, and until when it may stay so.
    std::optional<std::chrono::steady_clock::time_point> tPartialSince;
    std::chrono::steady_clock::time_point tPartialGrew;
    std::chrono::steady_clock::time_point tPartialDeadline;
    // The look behind an incomplete frame for a good one (zq_receive.cpp), in indices of
    // ucRcvBuf: bytes before uiBehindScan have been looked at as frame starts; a frame
    // found good starts at uiGoodBehind (0: none found); tBehindHeads holds the heads
    // looked at whose frames had not all arrived, as (index of the check byte << 32) |
    // index of the head, the first to complete on top.
    uint32_t uiBehindScan;
    uint32_t uiGoodBehind;
    std::vector<uint64_t> tBehindHeads;
    uint32_t uiNoiseRun;  // bytes dropped since the last frame, for the debug log
};

// Never destroyed (see zq_scanner.cpp).
extern zq_scanner_cont_t& s_tZqScannerCont;

// ---- receive path (zq_receive.cpp) -------------------------------------------------------

// The receive thread: runs the receive step until its signal is stopped.
void _zs_rcv_process_thread();

}  // namespace zq
