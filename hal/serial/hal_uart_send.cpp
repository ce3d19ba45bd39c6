// SPDX-License-Identifier: MIT
// Serial sends: a frame is written whole and waited for until it has left the port, or it
// is abandoned and discarded.
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "hal/serial/hal_uart_driver.h"
#include "hal/serial/hal_uart_port.h"

namespace zq {
namespace {

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// A send may take twice its bytes' time on the line, plus this (scheduling, a peer that
// holds the line briefly with its handshake).
constexpr milliseconds k_send_margin{250};
constexpr nanoseconds k_drain_step_min{50'000};
constexpr milliseconds k_drain_step_max{20};

// Waits until `fd` can take more bytes; false on a hang-up or when the deadline passes.
bool wait_writable(int fd, clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<milliseconds>(deadline - clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLOUT, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r > 0) return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
        if (r < 0 && errno != EINTR) return false;
    }
}

// Waits until the written bytes have left the port. False when they have not by the
// deadline, or the line failed. The driver's count is looked at again after pauses that
// start short and double (a USB port empties in well under a millisecond; a slow line
// gets its count looked at every 20 ms at most).
bool drain(int fd, nanoseconds char_time, clock::time_point deadline) {
    nanoseconds step = k_drain_step_min;
    for (;;) {
        int queued = 0;
        if (::ioctl(fd, TIOCOUTQ, &queued) != 0) {
            // A device that keeps no count has nothing queued that could be waited for.
            if (errno == ENOTTY || errno == EINVAL) break;
            return false;
        }
        if (queued <= 0) break;
        if (clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
        step = std::min(step * 2, nanoseconds(k_drain_step_max));
    }
    // A UART that reports its transmitter: wait until its own FIFO has gone out too.
    step = std::clamp(char_time, k_drain_step_min, nanoseconds(k_drain_step_max));
    for (;;) {
        int status = 0;
        if (::ioctl(fd, TIOCSERGETLSR, &status) != 0) return true;  // not reported
        if ((status & TIOCSER_TEMT) != 0) return true;
        if (clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
    }
}

}  // namespace

int32_t uart_driver::send(const uint8_t* data, uint32_t length) {
    if (data == nullptr || length == 0) return -1;
    // Held for the whole frame: the descriptor is not closed (nor its number reused) under it.
    std::lock_guard lock(send_lock_);
    if (port_ == nullptr || !port_->fd.valid()) return -1;
    const int fd = port_->fd.get();
    const nanoseconds char_time = port_->char_time;
    const auto deadline = clock::now() + 2 * char_time * length + k_send_margin;
    uint32_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(fd, data + done, length - done);
        if (n > 0) {
            done += static_cast<uint32_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            if (!wait_writable(fd, deadline)) break;
        } else {
            break;
        }
    }
    if (done == length && drain(fd, char_time, deadline)) return 0;
    // Abandoned: nothing of this frame may follow later and merge with the next one.
    ::tcflush(fd, TCOFLUSH);
    return -1;
}

}  // namespace zq
