// The HID-POS transport's state, shared by its two units: hal_hid_class.cpp (adoption and
// release of the node, what the hot-plug monitor reports, init and deinit) and
// hal_hid_reports.cpp (the 64-byte reports both ways and the receive FIFO). Internal.
//
// Threads and locks:
//  - s_tHidDevLock serialises everything that adopts or releases the node: init's scan,
//    the monitor's reports and deinit. It is held while the state function runs (so
//    connection reports strictly alternate), and it is never taken by the report reader
//    or the send path, which the core's connection set-up needs while it waits.
//  - s_tHidFdLock guards the descriptor: send and the report reader hold it shared while
//    they use iFdHid; adoption and release hold it exclusively while they change it, so
//    no closed or reused descriptor is ever read or written. It is never held while the
//    state function runs.
//  - s_tHidSendLock keeps the reports of one frame together when several threads send.
//  - The report reader runs on the listener thread. On a hang-up or read error it
//    removes the descriptor from the listener and hands the release to the monitor's
//    thread (which owns s_tHidDevLock's work) through s_ulHidGoneGeneration.
//  - s_tHidHoldLock: the reader reads a report only while the FIFO has room for a whole
//    one. When it has not, the reader holds the node (the listener stops polling it and
//    the kernel keeps the reports) until a read from the FIFO has made room again.
//    Taken after s_tHidFdLock, before the FIFO's and the listener's locks.

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "base/unique_fd.h"
#include "include/zq_base.h"
#include "include/zq_hal_hid.h"

namespace zq::hid {

constexpr size_t k_report_size = 64;
constexpr uint8_t k_report_id = 0x09;
constexpr uint32_t k_max_output_payload = 56;
constexpr uint32_t k_max_input_payload = 62;

// ---- transport state ------------------------------------------------------------------
// The objects that own a descriptor are never destroyed: a process may end without
// hal_hid_class_deinit, and its exit must not close descriptors under the library's
// running threads.
extern std::shared_mutex s_tHidFdLock;

extern unique_fd& iFdHid;                // s_tHidFdLock: the open node, invalid when none
extern uint64_t s_ulHidGeneration;       // s_tHidFdLock: counts adoptions
extern std::atomic<int32_t> MyDevFound;  // written under both locks above, read anywhere
extern bf_fifo_flow_t s_tHhcFifoFlow;

extern std::atomic<hid_rcv_data_fun_t> s_fRcvDataFun;

extern std::atomic<uint64_t> s_ulHidGoneGeneration;  // set by the reader: that device is gone

// Reports (hal_hid_reports.cpp).
void _hid_forget_hold();
void _hid_pthread_read(void*);

}  // namespace zq::hid
