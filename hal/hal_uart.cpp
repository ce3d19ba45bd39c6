// Serial port driver: one port per process, raw termios, a reader thread feeding the
// receive FIFO.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/unique_fd.h"
#include "hal/hal_uart_internal.h"
#include "include/zq_base.h"
#include "include/zq_hal_uart.h"

namespace zq {
namespace {

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint32_t k_fifo_size = 65536;
constexpr size_t k_chunk = 128;
constexpr milliseconds k_error_pause{5};
constexpr milliseconds k_hangup_pause{10};
// A send gives up when the line takes this long to accept and transmit a frame (a stuck
// handshake must not hang the library).
constexpr milliseconds k_send_deadline{2000};

bf_fifo_flow_t s_tHhcFifoFlow;
uint8_t s_ucHhcFifoFlowBuf[k_fifo_size];
std::atomic<uart_rcv_data_fun_t> s_fRcvDataFun{nullptr};

// The open port: descriptor, reader thread and the eventfd that wakes it to stop.
struct uart_port {
    unique_fd fd;
    unique_fd wake;
    std::thread reader;
};

std::mutex s_port_lock;  // open and close
std::mutex s_send_lock;  // one frame at a time on the line; guards the descriptor against close
// Never destroyed, for an application that exits with the port still open.
uart_port& s_port = *new uart_port;
std::atomic<int> s_iUartFd{-1};

// Sleeps unless the stop descriptor is signalled; false when it is.
bool pause_unless_stopped(int wake_fd, milliseconds duration) {
    pollfd p{wake_fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(duration.count())) == 0;
}

void _hal_uart_rcv_thread(int fd, int wake_fd) {
    pthread_setname_np(pthread_self(), "zq_uart_rcv");
    uint8_t chunk[k_chunk];
    for (;;) {
        pollfd fds[2] = {{wake_fd, POLLIN, 0}, {fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            if (!pause_unless_stopped(wake_fd, k_error_pause)) return;
            continue;
        }
        if (fds[0].revents != 0) return;
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            if (!pause_unless_stopped(wake_fd, k_error_pause)) return;
            continue;
        }
        if (n == 0) {
            // The line hung up: wait instead of spinning on end of file.
            if (!pause_unless_stopped(wake_fd, k_hangup_pause)) return;
            continue;
        }
        bf_fifo_flow_write(&s_tHhcFifoFlow, chunk, static_cast<uint32_t>(n));
        const auto fun = s_fRcvDataFun.load();
        if (fun != nullptr) fun(chunk, static_cast<int32_t>(n));
    }
}

int _hal_uart_open(const char* path) {
    // Non-blocking: the reader waits in poll, and sends wait with a deadline.
    unique_fd fd(::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return -1;
    if (::isatty(fd.get()) != 1) return -1;  // the port itself must be a terminal
    return fd.release();
}

int _hal_uart_close(int fd) {
    if (fd >= 0) ::close(fd);
    return 0;
}

speed_t speed_for(int32_t baud, bool* found) {
    static constexpr struct {
        int32_t rate;
        speed_t constant;
    } table[] = {{115200, B115200}, {57600, B57600}, {38400, B38400}, {19200, B19200},
                 {9600, B9600},     {4800, B4800},   {2400, B2400},   {1200, B1200},
                 {600, B600},       {300, B300}};
    for (const auto& row : table) {
        if (row.rate == baud) {
            *found = true;
            return row.constant;
        }
    }
    *found = false;
    return B0;
}

int _hal_uart_set(int fd, int32_t baud, uint8_t data_bits, uint8_t stop_bits, char parity,
                  uint8_t flow_ctrl) {
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) return -1;
    bool known = false;
    const speed_t speed = speed_for(baud, &known);
    if (known) {
        ::cfsetispeed(&tio, speed);
        ::cfsetospeed(&tio, speed);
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
    ::tcflush(fd, TCIFLUSH);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) return -1;
    return 0;
}

// Closes the open port, if any: the reader ends first, then the descriptor goes.
void close_port_locked() {
    if (s_port.wake.get() >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t w = ::write(s_port.wake.get(), &one, sizeof one);
    }
    if (s_port.reader.joinable()) s_port.reader.join();
    {
        std::lock_guard send(s_send_lock);
        s_iUartFd.store(-1);
        _hal_uart_close(s_port.fd.release());
    }
    s_port.wake.reset();
}

// Waits until `fd` can take more bytes or the deadline passes.
bool wait_writable(int fd, clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLOUT, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r > 0) return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
        if (r < 0 && errno != EINTR) return false;
    }
}

// Waits until the output queue has left the port, within the deadline.
void drain(int fd, clock::time_point deadline) {
    for (;;) {
        int queued = 0;
        if (::ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0) return;
        if (clock::now() >= deadline) return;
        std::this_thread::sleep_for(milliseconds(1));
    }
}

}  // namespace

int32_t uart_send(const uint8_t* data, uint32_t length) {
    if (data == nullptr || length == 0) return -1;
    std::lock_guard lock(s_send_lock);
    const int fd = s_iUartFd.load();
    if (fd < 0) return -1;
    const auto deadline = clock::now() + k_send_deadline;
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
    drain(fd, deadline);
    return 0;
}

}  // namespace zq

extern "C" {

int32_t hal_uart_init(const char* path, int32_t baud, uint8_t data_bits, uint8_t stop_bits,
                      char parity, uint8_t flow_ctrl) {
    using namespace zq;
    if (path == nullptr) return -1;
    std::lock_guard lock(s_port_lock);
    close_port_locked();  // a second open replaces the first: one descriptor, one reader
    bf_fifo_flow_init(&s_tHhcFifoFlow, s_ucHhcFifoFlowBuf, k_fifo_size);
    unique_fd fd(_hal_uart_open(path));
    if (fd.get() < 0) return -1;
    // A port that fails set-up is closed again: a failed open leaves nothing behind.
    if (_hal_uart_set(fd.get(), baud, data_bits, stop_bits, parity, flow_ctrl) != 0) return -1;
    unique_fd wake(::eventfd(0, EFD_CLOEXEC));
    if (wake.get() < 0) return -1;
    try {
        s_port.reader = std::thread(_hal_uart_rcv_thread, fd.get(), wake.get());
    } catch (const std::system_error&) {
        return -1;
    }
    s_port.wake = std::move(wake);
    {
        std::lock_guard send(s_send_lock);
        s_iUartFd.store(fd.get());
        s_port.fd = std::move(fd);
    }
    return 0;
}

int32_t hal_uart_deinit(void) {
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
    return bf_fifo_flow_read_timeout(&zq::s_tHhcFifoFlow, buffer, static_cast<uint32_t>(length),
                                     timeout);
}

int32_t hal_uart_rcv_buf_clear(void) {
    bf_fifo_flow_set_empty(&zq::s_tHhcFifoFlow);
    return 0;
}

int32_t hal_uart_rcv_buf_len(void) {
    return bf_fifo_flow_get_data_len(&zq::s_tHhcFifoFlow);
}

}  // extern "C"
