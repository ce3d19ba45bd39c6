// SPDX-License-Identifier: MIT
// HID-POS transport of libzq_hidpos, the hid_device's 64-byte reports both ways and its
// receive FIFO. The report reader reads a report only while the FIFO has room for all of
// it (or hands it to the receiver); sends write a frame as reports and fail unless every
// report was written.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "hal/hid/hal_hid_device.h"

#include "base/zq_debug.h"

namespace zq::hid {

bool hid_device::_hid_fifo_has_room() {
    return bf_fifo_flow_get_free_len(&s_tHhcFifoFlow) >= static_cast<int32_t>(k_max_input_payload);
}

// After a read from the FIFO: lets the reader go on once a whole report fits again.
void hid_device::_hid_resume_reader() {
    std::lock_guard lock(s_tHidHoldLock);
    if (s_iHeldFd < 0 || !_hid_fifo_has_room()) return;
    if (const int64_t id = s_iReaderId.load(std::memory_order_acquire); id > 0) {
        reader_->set_events(id, POLLIN);
    }
    s_iHeldFd = -1;
}

// Forgets a hold on a node that is being released or replaced.
void hid_device::_hid_forget_hold() {
    std::lock_guard lock(s_tHidHoldLock);
    s_iHeldFd = -1;
}

// Report reader, called by the reader's loop when the node of adoption `generation` is
// readable or hung up, or with revents 0 when the receiver's time has passed.
void hid_device::_hid_pthread_read(uint64_t generation, short revents) {
    transport_events* const receiver = s_pReceiver.load(std::memory_order_acquire);
    const int64_t id = s_iReaderId.load(std::memory_order_acquire);
    if (revents == 0) {
        // No report came in the time the receiver gave: it is told so.
        const int32_t ms = receiver != nullptr ? receiver->bytes_received(nullptr, 0) : -1;
        reader_->set_timeout(id, ms);
        return;
    }
    uint8_t report[k_report_size] = {};
    ssize_t got = -1;
    bool gone = false;
    int read_error = 0;
    {
        std::shared_lock lock(s_tHidFdLock);
        const int fd = iFdHid.get();
        if (fd < 0 || s_ulHidGeneration != generation) return;
        // A blocking read must never wait here. Where several threads run the loop, or a
        // call comes without the kernel's word (a reader resumed), the node is looked at
        // first; on a loop one thread runs at a time, what it reports is this round's, and
        // nobody else reads the node.
        short ready = revents;
        if (host_ == nullptr || !host_->one_thread()) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0) return;
            ready = p.revents;
        }
        if ((ready & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            gone = true;
        } else if ((ready & POLLIN) != 0) {
            if (receiver == nullptr) {
                // A report is read only when all of it fits: the kernel keeps the rest.
                std::lock_guard hold_lock(s_tHidHoldLock);
                if (!_hid_fifo_has_room()) {
                    if (reader_->set_events(id, 0)) s_iHeldFd = fd;
                    return;
                }
            }
            got = read(fd, report, sizeof report);
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
                gone = true;
                read_error = got < 0 ? errno : 0;
            }
        }
        if (gone) reader_->remove(id);  // on the loop's thread: never called again
    }
    if (gone) {
        if (got == 0) {
            debug::print(debug::k_events, "the scanner's node was lost: end of file");
        } else if (got < 0 && read_error != 0) {
            debug::print(debug::k_events, "the scanner's node was lost: read error: %s",
                         std::strerror(read_error));
        } else {
            debug::print(debug::k_events, "the scanner's node was lost: hang-up");
        }
        // Released once, by the monitor's thread, as the remove message would.
        s_ulHidGoneGeneration.store(generation, std::memory_order_release);
        monitor_->wake();
        return;
    }
    if (got < 2 || report[0] != k_report_id) return;
    const uint32_t length =
        std::min<uint32_t>({report[1], k_max_input_payload, static_cast<uint32_t>(got) - 2});
    if (receiver != nullptr) {
        reader_->set_timeout(id, receiver->bytes_received(report + 2, length));
    } else {
        bf_fifo_flow_write(&s_tHhcFifoFlow, report + 2, length);
    }
    if (hid_rcv_data_fun_t fun = s_fRcvDataFun.load(std::memory_order_acquire)) {
        fun(report + 2, length);
    }
}

// The frame in reports of up to 56 bytes; -1 unless every report was written.
int32_t hid_device::send(const uint8_t* data, uint32_t length) {
    if (data == nullptr || length == 0) return -1;
    if (MyDevFound.load(std::memory_order_acquire) == 0) return -1;
    std::lock_guard send_lock(s_tHidSendLock);
    std::shared_lock fd_lock(s_tHidFdLock);
    if (MyDevFound.load(std::memory_order_relaxed) == 0 || !iFdHid.valid()) return -1;
    uint32_t remaining = length;
    const uint8_t* p = data;
    while (remaining > 0) {
        const uint32_t chunk = std::min(remaining, k_max_output_payload);
        remaining -= chunk;
        uint8_t report[k_report_size] = {};
        report[0] = k_report_id;
        report[1] = static_cast<uint8_t>(chunk);
        std::memcpy(report + 2, p, chunk);
        report[k_report_size - 1] = remaining > 0 ? 1 : 0;
        p += chunk;
        ssize_t n = 0;
        do {
            n = write(iFdHid.get(), report, sizeof report);
        } while (n < 0 && errno == EINTR);
        // A frame cut short is not sent: its command fails now instead of at its time-out.
        if (n != static_cast<ssize_t>(sizeof report)) return -1;
    }
    return static_cast<int32_t>(length);
}

int32_t hid_device::rcv(uint8_t* buffer, uint32_t length, uint16_t timeout) {
    if (MyDevFound.load(std::memory_order_acquire) == 0) return 0;
    const int32_t n = bf_fifo_flow_read_timeout(&s_tHhcFifoFlow, buffer, length, timeout);
    if (n > 0) _hid_resume_reader();
    return n;
}

int32_t hid_device::rcv_buf_clear() {
    bf_fifo_flow_set_empty(&s_tHhcFifoFlow);
    _hid_resume_reader();
    return 0;
}

int32_t hid_device::rcv_buf_len() {
    return bf_fifo_flow_get_data_len(&s_tHhcFifoFlow);
}

}  // namespace zq::hid
