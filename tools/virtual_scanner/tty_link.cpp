// SPDX-License-Identifier: MIT
// The virtual scanner on a terminal device of its own: set-up and reader thread.
#include "tty_link.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

namespace zq::vs {

namespace {
// Runs a virtual scanner on a terminal device opened by path. The constructor makes the line raw,
// then creates the scanner and last the reader thread that feeds it. Output comes back through
// write_line(), one frame at a time under io_mu_. The reader sets hung_up_ when the line ends, and
// write_line() checks it before each write.
[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}
}  // namespace

// Non-blocking mode keeps the open from waiting for a carrier and makes a full output queue answer
// EAGAIN, which write_line() relies on for its time limit.
tty_link::tty_link(const std::string& path)
    : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
    if (!fd_) fail("open(tty)");
    termios t{};
    if (::tcgetattr(fd_.get(), &t) < 0) fail("tcgetattr");
    ::cfmakeraw(&t);
    // CLOCAL ignores the modem control lines, and CREAD enables the receiver.
    t.c_cflag |= CLOCAL | CREAD;
    if (::tcsetattr(fd_.get(), TCSANOW, &t) < 0) fail("tcsetattr");
    ::tcflush(fd_.get(), TCIOFLUSH);
    scanner_ = std::make_unique<virtual_scanner>(
        [this](const uint8_t* data, size_t size) { write_line(data, size); });
    reader_ = std::thread([this] { reader_loop(); });
}

tty_link::~tty_link() {
    // The reader polls without a time-out, so it must be woken before the join.
    stop_.raise();
    if (reader_.joinable()) reader_.join();
    scanner_.reset();  // ends the timer thread while the descriptor still exists
}

size_t tty_link::dropped_bytes() const {
    return dropped_.load(std::memory_order_relaxed);
}

bool tty_link::hung_up() const {
    return hung_up_.load(std::memory_order_acquire);
}

void tty_link::reader_loop() {
    detail::name_this_thread("vs-tty-read");
    uint8_t buf[4096];
    for (;;) {
        pollfd p[2] = {{fd_.get(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // A stop is not a hang-up, so hung_up_ stays false here.
        if (p[1].revents) return;
        // Tested ahead of the hang-up flags, so input that arrived before a hang-up is still read
        // and fed.
        if (p[0].revents & POLLIN) {
            const ssize_t k = ::read(fd_.get(), buf, sizeof buf);
            if (k > 0) {
                scanner_->feed(buf, static_cast<size_t>(k));
                continue;
            }
            if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        } else if ((p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) == 0) {
            continue;
        }
        hung_up_.store(true, std::memory_order_release);  // end of file, error or hang-up
        return;
    }
}

// write_line() loads the limit once per frame, so a change applies from the next frame.
void tty_link::set_stall_limit(std::chrono::milliseconds limit) {
    stall_limit_ms_.store(limit.count(), std::memory_order_relaxed);
}

void tty_link::write_line(const uint8_t* data, size_t size) {
    std::lock_guard lk(io_mu_);
    using clock = std::chrono::steady_clock;
    const std::chrono::milliseconds stall(stall_limit_ms_.load(std::memory_order_relaxed));
    auto deadline = clock::now() + stall;
    while (size > 0 && !hung_up()) {
        const ssize_t k = ::write(fd_.get(), data, size);
        if (k > 0) {
            data += k;
            size -= static_cast<size_t>(k);
            deadline = clock::now() + stall;  // progress: the limit starts again
            continue;
        }
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && errno == EAGAIN && detail::wait_writable(fd_.get(), stop_, deadline)) continue;
        break;
    }
    // size is now what was left over: a 100-byte frame cut off after 60 adds 40, and a complete
    // one adds 0.
    dropped_.fetch_add(size, std::memory_order_relaxed);
}

}  // namespace zq::vs
