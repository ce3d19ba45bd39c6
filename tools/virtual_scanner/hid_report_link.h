// SPDX-License-Identifier: MIT
// 64-byte HID reports in front of a virtual scanner, on any descriptor that carries one
// report per read and write: an end of a SOCK_SEQPACKET socket pair (the other end stands
// in for a hidraw node), or /dev/hidg0 inside a guest.
//
// Output reports (host -> scanner): byte 0 the report ID 0x09, byte 1 the payload length,
// the payload from byte 2 on, byte 63 the continuation flag. The reader thread records
// every report and feeds the payload bytes to the scanner as one stream (reports are not
// reassembled; the frame parser finds the boundaries). The length is cut to 62 and to the
// bytes the read really delivered. Reports with another ID are counted and ignored.
//
// Input reports (scanner -> host): each frame the scanner writes is split into reports of
// 0x09, n (at most the chunk size), n payload bytes, zero padding to 64 bytes. The reports
// of one frame are written back to back, never interleaved with another frame or with
// send_report().
//
// An owned descriptor is switched to non-blocking mode; writes give up after a second
// without progress (the host stopped reading). A borrowed socket is used with
// MSG_DONTWAIT; a borrowed descriptor of another kind keeps its mode, so its writes may
// block as long as the device does. When the peer of a socket closes, the reader ends.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fd_util.h"
#include "virtual_scanner.h"

namespace zq::vs {

class hid_report_link {
  public:
    static constexpr size_t report_size = 64;
    static constexpr uint8_t report_id = 0x09;
    static constexpr size_t max_input_payload = 62;
    using report = std::array<uint8_t, report_size>;

    explicit hid_report_link(int fd, bool own_fd = true);
    ~hid_report_link();
    hid_report_link(const hid_report_link&) = delete;
    hid_report_link& operator=(const hid_report_link&) = delete;

    virtual_scanner& scanner() { return *scanner_; }
    void set_chunk(size_t n);  // payload bytes per input report: 1 to 62, default 62
    // Raw report injection (bad report ID, length over 62, ...), written as given.
    void send_report(const report& r);
    std::vector<report> reports() const;  // every output report received, zero-padded
    bool wait_reports(size_t count, std::chrono::milliseconds timeout) const;
    size_t foreign_reports() const;  // reports whose ID is not 0x09
    void clear_reports();            // forget recorded reports and the foreign count
    bool peer_closed() const;        // the socket's other end has gone; the reader ended
    // A report found the node full: the host stopped reading for a while.
    bool node_was_full() const { return node_was_full_.load(); }

  private:
    void reader_loop();
    void write_frame(const uint8_t* data, size_t size);
    bool write_report_locked(const uint8_t* r);

    detail::unique_fd owned_;  // set when the link owns the descriptor; closed last
    int fd_;
    bool is_socket_ = false;
    detail::stop_event stop_;
    std::mutex io_mu_;  // one frame's reports at a time
    mutable std::mutex log_mu_;
    mutable std::condition_variable log_cv_;
    std::vector<report> reports_;
    size_t foreign_ = 0;
    std::atomic<size_t> chunk_{max_input_payload};
    std::atomic<bool> peer_closed_{false};
    std::atomic<bool> node_was_full_{false};
    std::unique_ptr<virtual_scanner> scanner_;  // destroyed before the descriptor
    std::thread reader_;
};

}  // namespace zq::vs
