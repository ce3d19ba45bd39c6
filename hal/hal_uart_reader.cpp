// The serial reader thread: feeds the receive FIFO from the line, and brings a lost port
// back when the kernel announces its device node again.
//
// The reader thread owns the port's descriptor while it runs:
//  - It reads only as many bytes as the FIFO can take. When the FIFO is full it stops
//    asking for input (the kernel's tty buffer, and flow control where the line has it,
//    hold the rest) until hal_uart_rcv or hal_uart_rcv_buf_clear has made room.
//  - When the line hangs up (end of file, POLLHUP / POLLERR, a read error such as EIO)
//    it closes the descriptor at once, reports 0 through the line function, and then
//    waits for the device node to come back: kernel uevents of the tty subsystem, from
//    the kernel only. When a node of the same path is announced, it reopens the path with
//    the same line settings and reports 1. It sleeps in poll all the while; nothing is
//    looked at on a timer.
// Its eventfd wakes it to stop, to start, to let it report, or because the FIFO has room
// again.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "base/unique_fd.h"
#include "hal/hal_uart_port.h"
#include "hal/hal_uart_watch.h"

namespace zq {

bf_fifo_flow_t s_tHhcFifoFlow;

namespace {

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr uint32_t k_fifo_size = 65536;
constexpr size_t k_chunk = 128;
constexpr milliseconds k_error_pause{5};
// After a node is announced its driver may still be setting up, and the device manager
// may not have given it its permissions yet: the reopen is tried for this long.
constexpr milliseconds k_reopen_time{2000};
constexpr milliseconds k_reopen_step{50};

uint8_t s_ucHhcFifoFlowBuf[k_fifo_size];
std::atomic<bool> s_reader_waiting{false};  // the reader waits for room in the FIFO

// Sleeps unless the port's eventfd is signalled; false when the thread is to stop.
bool pause_unless_stopped(const uart_port& port, milliseconds duration) {
    return port.reader.pause(static_cast<int>(duration.count()));
}

void publish_descriptor(uart_port& port, unique_fd fd, nanoseconds char_time) {
    std::scoped_lock lock(s_send_lock, s_line_lock);
    port.fd = std::move(fd);
    port.char_time = char_time;
}

void close_descriptor(uart_port& port) {
    std::scoped_lock lock(s_send_lock, s_line_lock);
    port.fd.reset();
}

// Reads the line into the FIFO until it is lost (true) or the thread is to stop (false).
bool serve_line(uart_port& port) {
    const int fd = port.fd.get();
    const int wake = port.reader.wake_fd();
    uint8_t chunk[k_chunk];
    for (;;) {
        int32_t room = bf_fifo_flow_get_free_len(&s_tHhcFifoFlow);
        if (room <= 0) {
            // Announce the wait, then look again: room made in between is not missed.
            s_reader_waiting.store(true);
            room = bf_fifo_flow_get_free_len(&s_tHhcFifoFlow);
            if (room > 0) s_reader_waiting.store(false);
        }
        // With no room, only a hang-up (always reported) or the eventfd wakes the thread.
        pollfd fds[2] = {{wake, POLLIN, 0}, {fd, static_cast<short>(room > 0 ? POLLIN : 0), 0}};
        if (::poll(fds, 2, -1) < 0) {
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
            const size_t want = std::min(k_chunk, static_cast<size_t>(room));
            const ssize_t n = ::read(fd, chunk, want);
            if (n > 0) {
                bf_fifo_flow_write(&s_tHhcFifoFlow, chunk, static_cast<uint32_t>(n));
                const auto fun = s_fRcvDataFun.load();
                if (fun != nullptr) fun(chunk, static_cast<int32_t>(n));
                continue;
            }
            const bool retry = n < 0 && (errno == EINTR || errno == EAGAIN);
            if (retry && (revents & (POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
            break;  // end of file, an I/O error or a hang-up: the line is gone
        }
        if ((revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) break;
    }
    s_reader_waiting.store(false);
    close_descriptor(port);
    return true;
}

// Calls the line function once the opener has let the port report. False when the thread
// is to stop.
bool report_line(uart_port& port, uint8_t state) {
    while (!port.reports_released.load()) {
        if (!port.reader.pause(-1)) return false;
    }
    const auto fun = s_fLineFun.load();
    if (fun != nullptr) fun(state);
    return !port.reader.stop_requested();
}

enum class reopen_result { reopened, failed, stopped };

reopen_result reopen(uart_port& port) {
    const auto deadline = clock::now() + k_reopen_time;
    for (;;) {
        nanoseconds char_time{};
        unique_fd fd = open_configured(port.path.c_str(), port.line, &char_time);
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
bool watch_for_return(uart_port& port) {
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

}  // namespace

void serve_port(uart_port& port) {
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

void reset_receive() {
    bf_fifo_flow_init(&s_tHhcFifoFlow, s_ucHhcFifoFlowBuf, k_fifo_size);
    s_reader_waiting.store(false);
}

void room_made() {
    if (!s_reader_waiting.exchange(false)) return;
    std::lock_guard lock(s_line_lock);
    if (s_port != nullptr) s_port->reader.wake();
}

}  // namespace zq
