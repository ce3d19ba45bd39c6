// SPDX-License-Identifier: MIT
// The virtual scanner behind 64-byte HID reports: its reader thread and report writer.
#include "hid_report_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace zq::vs {

// Joins a virtual scanner to a descriptor that carries one 64-byte report per read or write.
// Inbound, the reader thread polls the descriptor together with the stop event, logs each report
// under log_mu_ and feeds its payload to the scanner. Outbound, the scanner's callback cuts a
// frame into reports and holds io_mu_ until the last one is written. The reader uses the scanner,
// so it is started after the scanner is made and joined before the scanner is destroyed.
hid_report_link::hid_report_link(int fd, bool own_fd) : owned_(own_fd ? fd : -1), fd_(fd) {
    if (fd_ < 0) throw std::system_error(EBADF, std::generic_category(), "hid_report_link");
    struct stat st {};
    // Selects recv/send with per-call flags or plain read/write for the life of the link; a failed
    // fstat counts as not a socket.
    is_socket_ = ::fstat(fd_, &st) == 0 && S_ISSOCK(st.st_mode);
    if (own_fd) {
        ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
        int fl = ::fcntl(fd_, F_GETFL);
        if (fl >= 0) ::fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
    }
    scanner_ = std::make_unique<virtual_scanner>(
        [this](const uint8_t* data, size_t size) { write_frame(data, size); });
    reader_ = std::thread([this] { reader_loop(); });
}

hid_report_link::~hid_report_link() {
    // The raise wakes the reader from a poll that has no time-out, and also cuts short a write
    // that is waiting for room. Without it the join could block forever.
    stop_.raise();
    if (reader_.joinable()) reader_.join();
    scanner_.reset();  // ends the timer thread while the descriptor still exists
}

void hid_report_link::set_chunk(size_t n) {
    // A chunk of 0 would keep write_frame() looping without progress, and one above 62 would
    // overrun the report after its two header bytes.
    chunk_.store(std::clamp<size_t>(n, 1, max_input_payload), std::memory_order_relaxed);
}

void hid_report_link::send_report(const report& r) {
    std::lock_guard lk(io_mu_);
    write_report_locked(r.data());
}

std::vector<hid_report_link::report> hid_report_link::reports() const {
    std::lock_guard lk(log_mu_);
    return reports_;
}

bool hid_report_link::wait_reports(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(log_mu_);
    // The predicate is tested before the first wait, so reports already logged count and the call
    // may return at once.
    return log_cv_.wait_for(lk, timeout, [&] { return reports_.size() >= count; });
}

size_t hid_report_link::foreign_reports() const {
    std::lock_guard lk(log_mu_);
    return foreign_;
}

void hid_report_link::clear_reports() {
    std::lock_guard lk(log_mu_);
    reports_.clear();
    foreign_ = 0;
}

bool hid_report_link::peer_closed() const {
    return peer_closed_.load(std::memory_order_acquire);
}

void hid_report_link::reader_loop() {
    detail::name_this_thread("vs-hid-read");
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents) return;
        const short ev = p[0].revents;
        if (ev & POLLNVAL) return;
        // Zeroed for each read, so a short report is logged with zero padding and no bytes of the
        // one before.
        report r{};
        ssize_t k = -1;
        if (ev & (POLLIN | POLLHUP | POLLERR)) {
            k = is_socket_ ? ::recv(fd_, r.data(), r.size(), MSG_DONTWAIT)
                           : ::read(fd_, r.data(), r.size());
        }
        if (k < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            if (ev & POLLHUP) break;
            // A device error (e.g. the gadget is not bound yet): retry without spinning.
            if (detail::sleep_unless_stopped(stop_, std::chrono::milliseconds(10))) return;
            continue;
        }
        if (k == 0) {
            if (ev & POLLHUP) break;  // end of stream: the other end has gone
            continue;                 // an empty record carries nothing
        }
        const size_t got = static_cast<size_t>(k);
        const bool ours = r[0] == report_id;
        {
            std::lock_guard lk(log_mu_);
            reports_.push_back(r);
            if (!ours) ++foreign_;
        }
        // Waiters are woken before the payload is fed, so a return from wait_reports() does not
        // mean that the scanner has handled the report.
        log_cv_.notify_all();
        if (!ours) continue;
        // A 10-byte read whose length byte says 62 feeds min(62, 62, 10 - 2) = 8 bytes; a full
        // report claiming 200 feeds 62.
        const size_t n = std::min({size_t{r[1]}, max_input_payload, got >= 2 ? got - 2 : 0});
        if (n > 0) scanner_->feed(r.data() + 2, n);
    }
    // Reached only through the two breaks on POLLHUP; a stop or a failed poll returns and leaves
    // the flag false.
    peer_closed_.store(true, std::memory_order_release);
}

// With the default chunk a 150-byte frame goes out as payloads of 62, 62 and 26 bytes. The lock
// spans the whole loop, so send_report() cannot slip in between them.
void hid_report_link::write_frame(const uint8_t* data, size_t size) {
    std::lock_guard lk(io_mu_);
    const size_t chunk = chunk_.load(std::memory_order_relaxed);
    while (size > 0) {
        const size_t n = std::min(size, chunk);
        report r{};
        r[0] = report_id;
        r[1] = static_cast<uint8_t>(n);
        std::memcpy(r.data() + 2, data, n);
        if (!write_report_locked(r.data())) return;  // the rest of the frame is lost with it
        data += n;
        size -= n;
    }
}

bool hid_report_link::write_report_locked(const uint8_t* r) {
    // Set anew for each report, so a long frame may take more than a second in all.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
        ssize_t k = is_socket_ ? ::send(fd_, r, report_size, MSG_NOSIGNAL | MSG_DONTWAIT)
                               : ::write(fd_, r, report_size);
        if (k == static_cast<ssize_t>(report_size)) return true;
        if (k >= 0) return false;  // a short report cannot be completed
        if (errno == EINTR) continue;
        if (errno == EAGAIN) node_was_full_.store(true);
        if (errno == EAGAIN && detail::wait_writable(fd_, stop_, deadline)) continue;
        return false;
    }
}

}  // namespace zq::vs
