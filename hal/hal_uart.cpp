// Serial port driver: one port per process, raw termios, a reader thread feeding the
// receive FIFO.
//
// The open port is one uart_port: its descriptor, the reader thread and the eventfd that
// wakes that thread (to stop, to start, to let it report, or because the FIFO has room
// again). The reader thread owns the descriptor while it runs:
//  - It reads only as many bytes as the FIFO can take. When the FIFO is full it stops
//    asking for input (the kernel's tty buffer, and flow control where the line has it,
//    hold the rest) until hal_uart_rcv or hal_uart_rcv_buf_clear has made room.
//  - When the line hangs up (end of file, POLLHUP / POLLERR, a read error such as EIO)
//    it closes the descriptor at once, reports 0 through the line function, and then
//    waits for the device node to come back: kernel uevents of the tty subsystem, from
//    the kernel only. When a node of the same path is announced, it reopens the path with
//    the same line settings and reports 1. It sleeps in poll all the while; nothing is
//    looked at on a timer.
//
// Locks: s_port_lock serialises open and close (it is never taken by the reader thread);
// s_send_lock keeps one frame at a time on the line and guards the descriptor that sends
// use against being closed under them; s_wake_lock guards the reader's eventfd against
// being closed while the FIFO's reader wakes it.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "hal/hal_uart_internal.h"
#include "hal/hal_uart_watch.h"
#include "include/zq_base.h"
#include "include/zq_hal_uart.h"

namespace zq {
namespace {

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr uint32_t k_fifo_size = 65536;
constexpr size_t k_chunk = 128;
constexpr milliseconds k_error_pause{5};
// A send may take twice its bytes' time on the line, plus this (scheduling, a peer that
// holds the line briefly with its handshake).
constexpr milliseconds k_send_margin{250};
constexpr nanoseconds k_drain_step_min{50'000};
constexpr milliseconds k_drain_step_max{20};
// After a node is announced its driver may still be setting up, and the device manager
// may not have given it its permissions yet: the reopen is tried for this long.
constexpr milliseconds k_reopen_time{2000};
constexpr milliseconds k_reopen_step{50};
constexpr size_t k_uevent_size = 8192;

bf_fifo_flow_t s_tHhcFifoFlow;
uint8_t s_ucHhcFifoFlowBuf[k_fifo_size];
std::atomic<uart_rcv_data_fun_t> s_fRcvDataFun{nullptr};
std::atomic<uart_line_fun_t> s_fLineFun{nullptr};

struct uart_port {
    std::string path;
    uart_line line{};
    std::string node_name;  // DEVNAME of the path's node; empty: any tty node
    unique_fd fd;           // the reader thread's while it runs
    unique_fd wake;         // eventfd
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::atomic<bool> reports_released{false};
    int64_t generation = 0;
    std::thread reader;
};

std::mutex s_port_lock;
uart_port* s_port = nullptr;  // s_port_lock; never freed at process exit
int64_t s_generation = 0;     // s_port_lock

std::mutex s_send_lock;
std::atomic<int> s_iUartFd{-1};  // written under s_send_lock
nanoseconds s_char_time{0};      // s_send_lock: one character on the line

std::mutex s_wake_lock;
int s_wake_fd = -1;                         // s_wake_lock: the open port's eventfd
std::atomic<bool> s_reader_waiting{false};  // the reader waits for room in the FIFO

void signal_wake(int fd) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

void drain_wake(int fd) {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
}

// The FIFO's reader has taken bytes: wake the reader thread if it waits for room.
void room_made() {
    if (!s_reader_waiting.exchange(false)) return;
    std::lock_guard lock(s_wake_lock);
    if (s_wake_fd >= 0) signal_wake(s_wake_fd);
}

// Sleeps unless the port's eventfd is signalled; false when the thread is to stop.
bool pause_unless_stopped(uart_port& port, milliseconds duration) {
    pollfd p{port.wake.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(duration.count())) > 0) drain_wake(port.wake.get());
    return !port.stop.load();
}

// Blocks until the eventfd is signalled; false when the thread is to stop.
bool wait_for_wake(uart_port& port) {
    pollfd p{port.wake.get(), POLLIN, 0};
    if (::poll(&p, 1, -1) > 0) drain_wake(port.wake.get());
    return !port.stop.load();
}

// ---- line set-up ---------------------------------------------------------------------

struct speed_row {
    int32_t rate;
    speed_t constant;
};
constexpr speed_row k_speeds[] = {
    {115200, B115200}, {57600, B57600}, {38400, B38400}, {19200, B19200}, {9600, B9600},
    {4800, B4800},     {2400, B2400},   {1200, B1200},   {600, B600},     {300, B300}};
constexpr int32_t k_slowest_rate = 300;

int32_t rate_of(speed_t constant) {
    for (const auto& row : k_speeds)
        if (row.constant == constant) return row.rate;
    return k_slowest_rate;  // a speed outside the table: assume the slowest for deadlines
}

// Time of one character with the line's settings: start bit, data bits, parity, stop bits.
nanoseconds char_time_of(const termios& tio) {
    int bits = 1;
    switch (tio.c_cflag & CSIZE) {
        case CS5:
            bits += 5;
            break;
        case CS6:
            bits += 6;
            break;
        case CS7:
            bits += 7;
            break;
        default:
            bits += 8;
            break;
    }
    if ((tio.c_cflag & PARENB) != 0) ++bits;
    bits += (tio.c_cflag & CSTOPB) != 0 ? 2 : 1;
    const int32_t rate = rate_of(::cfgetospeed(&tio));
    return nanoseconds(int64_t{bits} * 1'000'000'000 / rate);
}

int _hal_uart_set(int fd, int32_t baud, uint8_t data_bits, uint8_t stop_bits, char parity,
                  uint8_t flow_ctrl) {
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) return -1;
    for (const auto& row : k_speeds) {
        if (row.rate == baud) {
            ::cfsetispeed(&tio, row.constant);
            ::cfsetospeed(&tio, row.constant);
        }
    }
    tio.c_cflag |= CLOCAL | CREAD;
    bool software_flow = false;
    switch (flow_ctrl) {
        case 0:
            tio.c_cflag &= ~CRTSCTS;
            break;
        case 1:
            tio.c_cflag |= CRTSCTS;
            break;
        case 2:
            tio.c_cflag &= ~CRTSCTS;
            software_flow = true;
            break;
        default:
            return -1;
    }
    tio.c_cflag &= ~CSIZE;
    switch (data_bits) {
        case 5:
            tio.c_cflag |= CS5;
            break;
        case 6:
            tio.c_cflag |= CS6;
            break;
        case 7:
            tio.c_cflag |= CS7;
            break;
        case 8:
            tio.c_cflag |= CS8;
            break;
        default:
            return -1;
    }
    tio.c_iflag &= ~(BRKINT | ICRNL | INPCK | ISTRIP | IXON | IXOFF | IXANY);
    // XON/XOFF lives in the input flags; it never touches the speed bits of c_cflag.
    if (software_flow) tio.c_iflag |= IXON | IXOFF;
    switch (parity) {
        case 'N':
        case 'n':
            tio.c_cflag &= ~PARENB;
            tio.c_iflag &= ~INPCK;
            break;
        case 'O':
        case 'o':
            tio.c_cflag |= PARENB | PARODD;
            tio.c_iflag |= INPCK;
            break;
        case 'E':
        case 'e':
            tio.c_cflag |= PARENB;
            tio.c_cflag &= ~PARODD;
            tio.c_iflag |= INPCK;
            break;
        case 'S':
        case 's':
            tio.c_cflag &= ~(PARENB | CSTOPB);
            break;
        default:
            return -1;
    }
    switch (stop_bits) {
        case 1:
            tio.c_cflag &= ~CSTOPB;
            break;
        case 2:
            tio.c_cflag |= CSTOPB;
            break;
        default:
            return -1;
    }
    tio.c_oflag &= ~OPOST;
    tio.c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG);
    tio.c_cc[VTIME] = 1;
    tio.c_cc[VMIN] = 1;
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) return -1;
    // Input that arrived before (or with the earlier settings) is not the scanner's.
    ::tcflush(fd, TCIFLUSH);
    return 0;
}

// `path` opened and configured, with the time of one character on its line; an invalid
// descriptor when it cannot be opened, is not a terminal or refuses the settings.
unique_fd open_configured(const char* path, const uart_line& line, nanoseconds* char_time) {
    // Non-blocking: the reader waits in poll, and sends wait with a deadline.
    unique_fd fd(::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return {};
    if (::isatty(fd.get()) != 1) return {};  // the port itself must be a terminal
    if (_hal_uart_set(fd.get(), line.baud, line.data_bits, line.stop_bits, line.parity,
                      line.flow) != 0) {
        return {};
    }
    termios tio{};
    if (::tcgetattr(fd.get(), &tio) != 0) return {};
    *char_time = char_time_of(tio);
    return fd;
}

// ---- reader thread ------------------------------------------------------------------

void publish_descriptor(uart_port& port, unique_fd fd, nanoseconds char_time) {
    std::lock_guard lock(s_send_lock);
    port.fd = std::move(fd);
    s_iUartFd.store(port.fd.get());
    s_char_time = char_time;
}

void close_descriptor(uart_port& port) {
    std::lock_guard lock(s_send_lock);
    s_iUartFd.store(-1);
    port.fd.reset();
}

// Reads the line into the FIFO until it is lost (true) or the thread is to stop (false).
bool serve_line(uart_port& port) {
    const int fd = port.fd.get();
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
        pollfd fds[2] = {{port.wake.get(), POLLIN, 0},
                         {fd, static_cast<short>(room > 0 ? POLLIN : 0), 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            if (!pause_unless_stopped(port, k_error_pause)) return false;
            continue;
        }
        if (fds[0].revents != 0) {
            drain_wake(port.wake.get());
            if (port.stop.load()) return false;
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
        if (!wait_for_wake(port)) return false;
    }
    const auto fun = s_fLineFun.load();
    if (fun != nullptr) fun(state);
    return !port.stop.load();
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
    unique_fd sock = uart_watch::open_uevent_socket();
    char buffer[k_uevent_size + 1];
    for (;;) {
        // Without a socket, only the eventfd: the port stays lost until it is closed.
        pollfd fds[2] = {{port.wake.get(), POLLIN, 0}, {sock.get(), POLLIN, 0}};
        if (::poll(fds, sock.valid() ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            if (!pause_unless_stopped(port, k_error_pause)) return false;
            continue;
        }
        if (fds[0].revents != 0) {
            drain_wake(port.wake.get());
            if (port.stop.load()) return false;
        }
        if (!sock.valid() || fds[1].revents == 0) continue;
        bool candidate = false;
        bool received = false;
        for (;;) {
            uart_watch::uevent_datagram message;
            const auto r = uart_watch::receive_uevent(sock.get(), buffer, sizeof buffer, &message);
            if (r == uart_watch::receive_result::none) break;
            received = true;
            // Lost messages may have held the announcement: look at the path again.
            if (r == uart_watch::receive_result::lost_messages ||
                uart_watch::announces_tty_node(message, port.node_name)) {
                candidate = true;
            }
        }
        if (!received && (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            // A socket in a state that reading does not clear: a new one, and a look at
            // the path for what the old one may have missed.
            sock = uart_watch::open_uevent_socket();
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

void serve_port(uart_port& port) {
    while (!port.go.load()) {
        if (!wait_for_wake(port)) return;
    }
    for (;;) {
        if (!serve_line(port)) return;
        if (!report_line(port, 0)) return;
        if (!watch_for_return(port)) return;
        if (!report_line(port, 1)) return;
    }
}

void _hal_uart_rcv_thread(uart_port* port) {
    pthread_setname_np(pthread_self(), "zq_uart_rcv");
    serve_port(*port);
}

// Ports closed from their own reader thread (by a callback that the line function ran):
// that thread cannot join itself, so the next open or close on another thread joins it
// and frees the port.
std::vector<uart_port*>& s_orphans = *new std::vector<uart_port*>;  // s_port_lock

// Joins and frees the ports whose readers have been left to end. Caller holds no lock:
// a reader may still be in a callback that opens or closes a port.
void reap_orphans() {
    std::vector<uart_port*> done;
    {
        std::lock_guard lock(s_port_lock);
        for (auto it = s_orphans.begin(); it != s_orphans.end();) {
            if ((*it)->reader.get_id() == std::this_thread::get_id()) {
                ++it;
            } else {
                done.push_back(*it);
                it = s_orphans.erase(it);
            }
        }
    }
    for (uart_port* port : done) {
        if (port->reader.joinable()) port->reader.join();
        delete port;
    }
}

// Ends the open port's thread and closes its descriptor. Caller holds s_port_lock.
void close_port_locked() {
    uart_port* port = std::exchange(s_port, nullptr);
    if (port == nullptr) return;
    port->stop.store(true);
    signal_wake(port->wake.get());
    const bool on_reader = port->reader.get_id() == std::this_thread::get_id();
    if (!on_reader && port->reader.joinable()) port->reader.join();
    {
        std::lock_guard lock(s_wake_lock);
        s_wake_fd = -1;
    }
    {
        std::lock_guard lock(s_send_lock);
        s_iUartFd.store(-1);
        // The reader has ended, or this is the reader: the descriptor is free to close.
        port->fd.reset();
    }
    if (on_reader) {
        // The thread ends once the callback has returned; it is joined later.
        try {
            s_orphans.push_back(port);
        } catch (const std::bad_alloc&) {
            port->reader.detach();  // cannot be joined later: left to end on its own
        }
        return;
    }
    delete port;  // closes the eventfd
}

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

int64_t uart_open(const char* path, const uart_line& line, bool hold_reports) {
    if (path == nullptr) return -1;
    reap_orphans();
    nanoseconds char_time{};
    unique_fd fd = open_configured(path, line, &char_time);
    if (!fd.valid()) return -1;
    auto* port = new (std::nothrow) uart_port;
    if (port == nullptr) return -1;
    try {
        port->path = path;
        port->node_name = uart_watch::node_name_of(path);
    } catch (const std::bad_alloc&) {
        delete port;
        return -1;
    }
    port->line = line;
    port->fd = std::move(fd);
    port->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!port->wake.valid()) {
        delete port;
        return -1;
    }
    std::lock_guard lock(s_port_lock);
    // The thread starts first (it waits for `go`), so that a failure leaves the earlier
    // port as it was.
    try {
        port->reader = std::thread(_hal_uart_rcv_thread, port);
    } catch (const std::system_error&) {
        delete port;
        return -1;
    }
    close_port_locked();  // one descriptor, one reader
    bf_fifo_flow_init(&s_tHhcFifoFlow, s_ucHhcFifoFlowBuf, k_fifo_size);
    s_reader_waiting.store(false);
    {
        std::lock_guard wake_lock(s_wake_lock);
        s_wake_fd = port->wake.get();
    }
    {
        std::lock_guard send_lock(s_send_lock);
        s_iUartFd.store(port->fd.get());
        s_char_time = char_time;
    }
    port->generation = ++s_generation;
    port->reports_released.store(!hold_reports);
    s_port = port;
    port->go.store(true);
    signal_wake(port->wake.get());
    return port->generation;
}

void uart_release_reports(int64_t generation) {
    std::lock_guard lock(s_port_lock);
    if (s_port == nullptr || s_port->generation != generation) return;
    s_port->reports_released.store(true);
    signal_wake(s_port->wake.get());
}

void uart_line_fun_register(uart_line_fun_t function) {
    s_fLineFun.store(function);
}

bool uart_line_up() {
    return s_iUartFd.load() >= 0;
}

int32_t uart_send(const uint8_t* data, uint32_t length) {
    if (data == nullptr || length == 0) return -1;
    std::lock_guard lock(s_send_lock);
    const int fd = s_iUartFd.load();
    if (fd < 0) return -1;
    const auto deadline = clock::now() + 2 * s_char_time * length + k_send_margin;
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
    if (done == length && drain(fd, s_char_time, deadline)) return 0;
    // Abandoned: nothing of this frame may follow later and merge with the next one.
    ::tcflush(fd, TCOFLUSH);
    return -1;
}

}  // namespace zq

extern "C" {

int32_t hal_uart_init(const char* path, int32_t baud, uint8_t data_bits, uint8_t stop_bits,
                      char parity, uint8_t flow_ctrl) {
    const zq::uart_line line{baud, data_bits, stop_bits, parity, flow_ctrl};
    return zq::uart_open(path, line, false) > 0 ? 0 : -1;
}

int32_t hal_uart_deinit(void) {
    zq::reap_orphans();
    std::lock_guard lock(zq::s_port_lock);
    zq::close_port_locked();
    return 0;
}

int32_t hal_uart_rcv_data_fun_register(uart_rcv_data_fun_t function) {
    if (function == nullptr) return -1;
    zq::s_fRcvDataFun.store(function);
    return 0;
}

int32_t hal_uart_send(uint8_t* data, uint32_t length) {
    return zq::uart_send(data, length);
}

int32_t hal_uart_rcv(uint8_t* buffer, int32_t length, uint16_t timeout) {
    if (length <= 0) return 0;
    const int32_t n = bf_fifo_flow_read_timeout(&zq::s_tHhcFifoFlow, buffer,
                                                static_cast<uint32_t>(length), timeout);
    if (n > 0) zq::room_made();
    return n;
}

int32_t hal_uart_rcv_buf_clear(void) {
    bf_fifo_flow_set_empty(&zq::s_tHhcFifoFlow);
    zq::room_made();
    return 0;
}

int32_t hal_uart_rcv_buf_len(void) {
    return bf_fifo_flow_get_data_len(&zq::s_tHhcFifoFlow);
}

}  // extern "C"
