// SPDX-License-Identifier: MIT
// The serial reader thread: feeds the receive FIFO (or the receiver) from the line, and
// brings a lost port back when the kernel announces its device node again. Also the FIFO's
// reading side and the receiver's setting.
//
// The reader thread owns the port's descriptor while it runs:
//  - Into the FIFO it reads only as many bytes as the FIFO can take. When the FIFO is full
//    it stops asking for input (the kernel's tty buffer, and flow control where the line
//    has it, hold the rest) until rcv or rcv_buf_clear has made room.
//  - A receiver, while one is set, gets every chunk as it is read, and says how long the
//    thread may wait for more before it is called with none.
//  - When the line hangs up (end of file, POLLHUP / POLLERR, a read error such as EIO)
//    it closes the descriptor at once, reports 0 through the line handler, and then
//    waits for the device node to come back: kernel uevents of the tty subsystem, from
//    the kernel only. When a node of the same path is announced, it reopens the path with
//    the same line settings and reports 1. It sleeps in poll all the while; nothing is
//    looked at on a timer but a receiver's time limit.
// Its eventfd wakes it to stop, to start, to let it report, because the FIFO has room
// again, or because the receiver changed.
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/unique_fd.h"
#include "base/zq_debug.h"
#include "hal/serial/hal_uart_driver.h"
#include "hal/serial/hal_uart_port.h"
#include "hal/serial/hal_uart_watch.h"
#include "hal/zq_transport.h"

namespace zq {
namespace {

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr size_t k_chunk = 128;
constexpr milliseconds k_error_pause{5};
// After a node is announced its driver may still be setting up, and the device manager
// may not have given it its permissions yet: the reopen is tried for this long.
constexpr milliseconds k_reopen_time{2000};
constexpr milliseconds k_reopen_step{50};

// Sleeps unless the port's eventfd is signalled; false when the thread is to stop.
bool pause_unless_stopped(const uart_port& port, milliseconds duration) {
    return port.reader.pause(static_cast<int>(duration.count()));
}

// Why the line was lost, when the poll said so.
void log_hang_up(const uart_port& port, short revents) {
    debug::print(debug::k_events, "%s: line lost: %s", port.path.c_str(),
                 (revents & POLLHUP) != 0   ? "hang-up"
                 : (revents & POLLERR) != 0 ? "error condition on the descriptor"
                                            : "descriptor no longer valid");
}

}  // namespace

void uart_driver::publish_descriptor(uart_port& port, port_descriptor&& fd, nanoseconds char_time) {
    std::scoped_lock lock(send_lock_, line_lock_);
    port.fd = std::move(fd);
    port.char_time = char_time;
}

void uart_driver::close_descriptor(uart_port& port) {
    std::scoped_lock lock(send_lock_, line_lock_);
    port.fd.reset();
}

// Reads the line into the FIFO, or hands it to the receiver, until it is lost (true) or
// the thread is to stop (false).
bool uart_driver::serve_line(uart_port& port) {
    const int fd = port.fd.get();
    const int wake = port.reader.wake_fd();
    uint8_t chunk[k_chunk];
    // The receiver whose last call set the time limit, and that limit (none: no limit).
    transport_events* timed_by = nullptr;
    std::optional<clock::time_point> due;
    // Calls `target` with receiver_lock_ held and takes the time limit it returns.
    const auto hand_over = [&](transport_events* target, const uint8_t* data, uint32_t n) {
        receiving_thread_.store(pthread_self(), std::memory_order_relaxed);
        const int32_t wait = target->bytes_received(data, n);
        receiving_thread_.store(0, std::memory_order_relaxed);
        timed_by = target;
        if (wait < 0) {
            due.reset();
        } else {
            due = clock::now() + milliseconds(wait);
        }
    };
    for (;;) {
        // A callback may have closed the port: its descriptor is gone then.
        if (port.reader.stop_requested()) return false;
        transport_events* const receiver = receiver_.load(std::memory_order_acquire);
        if (receiver != timed_by) {
            timed_by = receiver;  // a new receiver starts with no time limit
            due.reset();
        }
        int32_t room = 0;
        int timeout = -1;
        if (receiver != nullptr) {
            room = static_cast<int32_t>(k_chunk);  // the receiver takes whatever is read
            if (due) {
                const auto left = std::chrono::ceil<milliseconds>(*due - clock::now()).count();
                if (left <= 0) {
                    std::lock_guard lock(receiver_lock_);
                    if (receiver_.load(std::memory_order_relaxed) == receiver) {
                        hand_over(receiver, nullptr, 0);
                    }
                    continue;
                }
                timeout = static_cast<int>(std::min<int64_t>(left, INT_MAX));
            }
        } else {
            room = bf_fifo_flow_get_free_len(&s_tHhcFifoFlow);
            if (room <= 0) {
                // Announce the wait, then look again: room made in between is not missed.
                reader_waiting_.store(true);
                room = bf_fifo_flow_get_free_len(&s_tHhcFifoFlow);
                if (room > 0) reader_waiting_.store(false);
            }
        }
        // With no room, only a hang-up (always reported) or the eventfd wakes the thread.
        pollfd fds[2] = {{wake, POLLIN, 0}, {fd, static_cast<short>(room > 0 ? POLLIN : 0), 0}};
        if (::poll(fds, 2, timeout) < 0) {
            if (errno == EINTR) continue;
            if (!pause_unless_stopped(port, k_error_pause)) return false;
            continue;
        }
        if (fds[0].revents != 0) {
            port.reader.drain_wake();
            if (port.reader.stop_requested()) return false;
        }
        const short revents = fds[1].revents;
        if ((revents & POLLIN) != 0 && room > 0) {
            std::unique_lock lock(receiver_lock_);
            transport_events* const target = receiver_.load(std::memory_order_relaxed);
            size_t want = std::min(k_chunk, static_cast<size_t>(room));
            if (target == nullptr && receiver != nullptr) {
                // The receiver was taken away since: the FIFO's room counts again.
                want = std::min(k_chunk, static_cast<size_t>(std::max(
                                             bf_fifo_flow_get_free_len(&s_tHhcFifoFlow), 0)));
                if (want == 0) continue;
            }
            const ssize_t n = ::read(fd, chunk, want);
            if (n > 0) {
                if (target != nullptr) {
                    hand_over(target, chunk, static_cast<uint32_t>(n));
                    continue;
                }
                lock.unlock();
                bf_fifo_flow_write(&s_tHhcFifoFlow, chunk, static_cast<uint32_t>(n));
                const auto fun = rcv_data_fun_.load();
                if (fun != nullptr) fun(chunk, static_cast<int32_t>(n));
                continue;
            }
            const int error = errno;
            lock.unlock();
            const bool retry = n < 0 && (error == EINTR || error == EAGAIN);
            if (retry && (revents & (POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
            // End of file, an I/O error or a hang-up: the line is gone.
            if (n == 0) {
                debug::print(debug::k_events, "%s: line lost: end of file", port.path.c_str());
            } else if (!retry) {
                debug::print(debug::k_events, "%s: line lost: read error: %s", port.path.c_str(),
                             std::strerror(error));
            } else {
                log_hang_up(port, revents);
            }
            break;
        }
        if ((revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            log_hang_up(port, revents);
            break;
        }
    }
    reader_waiting_.store(false);
    close_descriptor(port);
    return true;
}

// Calls the line handler once the opener has let the port report. False when the thread
// is to stop.
bool uart_driver::report_line(uart_port& port, uint8_t state) {
    while (!port.reports_released.load()) {
        if (!port.reader.pause(-1)) return false;
    }
    line_handler_t handler = nullptr;
    void* context = nullptr;
    {
        std::lock_guard lock(handler_lock_);
        handler = line_handler_;
        context = line_context_;
    }
    if (handler != nullptr) handler(context, state);
    return !port.reader.stop_requested();
}

uart_driver::reopen_result uart_driver::reopen(uart_port& port) {
    const auto deadline = clock::now() + k_reopen_time;
    for (;;) {
        nanoseconds char_time{};
        // An exclusive port is taken again, unless another object took it meanwhile.
        port_descriptor fd = open_configured(port.path.c_str(), port.line, &char_time);
        if (fd.valid()) {
            // What was read before the loss has been delivered or belongs to a dead line.
            bf_fifo_flow_set_empty(&s_tHhcFifoFlow);
            publish_descriptor(port, std::move(fd), char_time);
            return reopen_result::reopened;
        }
        if (clock::now() >= deadline) return reopen_result::failed;
        if (!pause_unless_stopped(port, k_reopen_step)) return reopen_result::stopped;
    }
}

// Waits for the kernel to announce the port's node again and reopens it. True when the
// port is open again; false when the thread is to stop.
bool uart_driver::watch_for_return(uart_port& port) {
    const int wake = port.reader.wake_fd();
    unique_fd sock = open_uevent_socket();
    char buffer[k_uevent_size];
    for (;;) {
        // Without a socket, only the eventfd: the port stays lost until it is closed.
        pollfd fds[2] = {{wake, POLLIN, 0}, {sock.get(), POLLIN, 0}};
        if (::poll(fds, sock.valid() ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            if (!pause_unless_stopped(port, k_error_pause)) return false;
            continue;
        }
        if (fds[0].revents != 0) {
            port.reader.drain_wake();
            if (port.reader.stop_requested()) return false;
        }
        if (!sock.valid() || fds[1].revents == 0) continue;
        bool candidate = false;
        bool received = false;
        for (;;) {
            uevent_message message{};
            const auto r = receive_uevent(sock.get(), buffer, sizeof buffer, &message);
            if (r == uevent_receive::none) break;
            received = true;
            // Lost messages may have held the announcement: look at the path again.
            if (r == uevent_receive::lost_messages ||
                uart_watch::announces_tty_node(message, port.node_name)) {
                candidate = true;
            }
        }
        if (!received && (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            // A socket in a state that reading does not clear: a new one, and a look at
            // the path for what the old one may have missed.
            sock = open_uevent_socket();
            candidate = true;
        }
        if (!candidate) continue;
        switch (reopen(port)) {
            case reopen_result::reopened:
                return true;
            case reopen_result::stopped:
                return false;
            case reopen_result::failed:
                break;
        }
    }
}

void uart_driver::serve_port(uart_port& port) {
    while (!port.go.load()) {
        if (!port.reader.pause(-1)) return;
    }
    for (;;) {
        if (!serve_line(port)) return;
        if (!report_line(port, 0)) return;
        if (!watch_for_return(port)) return;
        if (!report_line(port, 1)) return;
    }
}

void uart_driver::reset_receive() {
    bf_fifo_flow_init(&s_tHhcFifoFlow, s_ucHhcFifoFlowBuf, k_fifo_size);
    reader_waiting_.store(false);
}

void uart_driver::room_made() {
    if (!reader_waiting_.exchange(false)) return;
    std::lock_guard lock(line_lock_);
    if (port_ != nullptr) port_->reader.wake();
}

void uart_driver::set_receiver(transport_events* receiver) {
    if (pthread_equal(receiving_thread_.load(std::memory_order_relaxed), pthread_self()) != 0) {
        // Within a call to the receiver, which holds receiver_lock_ on this thread.
        receiver_.store(receiver, std::memory_order_release);
    } else {
        std::lock_guard lock(receiver_lock_);
        receiver_.store(receiver, std::memory_order_release);
    }
    // The reader looks again at what it waits for: input the FIFO had no room for, or a
    // time limit that is no longer the receiver's.
    std::lock_guard lock(line_lock_);
    if (port_ != nullptr) port_->reader.wake();
}

int32_t uart_driver::rcv_data_fun_register(uart_rcv_data_fun_t function) {
    if (function == nullptr) return -1;
    rcv_data_fun_.store(function);
    return 0;
}

int32_t uart_driver::rcv(uint8_t* buffer, int32_t length, uint16_t timeout) {
    if (length <= 0) return 0;
    const int32_t n =
        bf_fifo_flow_read_timeout(&s_tHhcFifoFlow, buffer, static_cast<uint32_t>(length), timeout);
    if (n > 0) room_made();
    return n;
}

int32_t uart_driver::rcv_buf_clear() {
    bf_fifo_flow_set_empty(&s_tHhcFifoFlow);
    room_made();
    return 0;
}

int32_t uart_driver::rcv_buf_len() {
    return bf_fifo_flow_get_data_len(&s_tHhcFifoFlow);
}

}  // namespace zq
